#pragma once

// The query string of /rest/v1/<table>: select list, filters (with or/and
// trees and negation), order, limit, offset and the write options. Parsing
// only: column names are checked against the table by the engine, and values
// stay text until they are bound as SQL parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::server {

// At most this many columns in a select list (counted once "*" is spread
// over the table's columns) and terms in an order list: far more than any
// request needs, a tenth of what SQLite takes in one statement. More is a
// PGRST100 error before any SQL is built.
inline constexpr std::size_t kMaxSelectColumns = 200;
inline constexpr std::size_t kMaxOrderTerms = 200;
// Likewise at most this many filter conditions in all (the parameters and
// the conditions inside or/and trees): SQLite takes expressions 1,000 deep.
inline constexpr std::size_t kMaxFilterConditions = 200;

// The refusal of a select list that names more than kMaxSelectColumns
// columns (`text`: the list, shown in the message).
[[noreturn]] void failTooManySelectColumns(std::string_view text);

struct SelectItem {
    std::string column;   // "*" for every column
    std::string alias;    // output key; empty means the column name
};

struct Condition {
    std::string column;
    std::string op;                  // eq neq gt gte lt lte like ilike is in
    std::string value;               // operand, unquoted (not used for "in")
    std::vector<std::string> list;   // operands of "in"
};

struct FilterNode {
    enum class Kind { Leaf, And, Or };
    Kind kind = Kind::And;
    bool negated = false;
    Condition condition;               // Kind::Leaf
    std::vector<FilterNode> children;  // Kind::And / Kind::Or
};

struct OrderItem {
    std::string column;
    bool descending = false;
    std::optional<bool> nullsFirst;   // unset: nulls last ascending, first descending
};

struct ParsedQuery {
    std::vector<SelectItem> select;   // empty: every column
    bool selectGiven = false;
    std::string selectText;           // the select parameter as it came
    FilterNode filter;                // an And node over every filter parameter
    std::vector<OrderItem> order;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::vector<std::string> onConflict;
    std::optional<std::vector<std::string>> columns;
    // Parameters that are neither reserved words nor filters' grammar: used as
    // the named arguments of an RPC called with GET.
    std::vector<std::pair<std::string, std::string>> plain;
};

// Parameters are split at '&' and percent-decoded ('+' is a space); a
// malformed escape is a PGRST100 error.

// Parses the query of a table request. Every parameter other than the
// reserved ones must be a filter "<column>=<op>.<value>". Throws RestFailure
// PGRST100 on grammar errors.
ParsedQuery parseTableQuery(std::string_view rawQuery);

// For RPCs: reserved parameters are parsed, all others are kept in `plain`.
ParsedQuery parseRpcQuery(std::string_view rawQuery);

// The Range header of a read, "[items=]<first>-[<last>]": the offset of
// the first item and, when the range names its last, how many items it
// holds. nullopt for an empty header; throws RestFailure PGRST100 when
// there is no dash, PGRST103 (416) when the range cannot be met.
struct ItemRange {
    std::int64_t offset = 0;
    std::optional<std::int64_t> count;
};
std::optional<ItemRange> parseRangeHeader(std::string_view header);

} // namespace velmora::server
