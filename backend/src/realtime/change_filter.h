#pragma once

// The filter of a postgres_changes binding, `column=op.value`, with the
// platform's operators: eq, neq, lt, lte, gt, gte, and in with its items in
// parentheses (`in.(a,b)`; an item holding a comma, a parenthesis, a quote
// or a backslash is written in double quotes, a backslash escaping the
// next character, as in a Postgres array literal). The operand is read as
// the column's type, and so is the row's value when a change is matched:
// UUIDs compare case-insensitively, numbers as numbers, timestamps as
// times (whatever their zone), booleans false before true. A NULL in the
// row matches no filter, neq included.
//
// FilterIndex keeps entries by operator and operand, so that a row's value
// reaches only the entries whose filter it passes.

#include "db/sql_values.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::server {

enum class FilterOp { Eq, Neq, Lt, Lte, Gt, Gte, In };

// The most items an `in` filter may list, as on the platform.
constexpr std::size_t kMaxInItems = 100;

struct ChangeFilter {
    std::string column;
    FilterOp op = FilterOp::Eq;
    ColumnType type = ColumnType::Text;
    // The operand; for `in` its distinct items, NULL items left out (they
    // match nothing), so possibly none.
    std::vector<SqlValue> operands;
};

// The type of a column of the table, nullopt when it has no such column.
using ColumnTypeOf = std::function<std::optional<ColumnType>(const std::string &)>;

// `text` as a filter on a table whose columns `columnType` tells; nullopt
// when it is refused, with the reason in `error` ("Error parsing `filter`
// params: ...").
std::optional<ChangeFilter> parseChangeFilter(const std::string &text, const ColumnTypeOf &columnType, std::string &error);

// A row's value as filters of a column of `type` compare it; nullopt for
// NULL or a value that is not of the type (it matches no filter).
std::optional<SqlValue> filterValue(const nlohmann::json &value, ColumnType type);

// Order of values of one column: numbers as numbers, texts (normalised
// UUIDs and timestamps among them) byte by byte. Negative, 0 or positive.
int compareFilterValues(const SqlValue &a, const SqlValue &b);

struct FilterValueOrder {
    bool operator()(const SqlValue &a, const SqlValue &b) const { return compareFilterValues(a, b) < 0; }
};

template <class Entry>
class FilterIndex {
public:
    // The entry of one operand of a filter with `op` (for `in`, of each item).
    Entry &entry(FilterOp op, const SqlValue &operand) { return maps_[slot(op)][operand]; }

    // Calls `drop` on the entry of that operand, if any, and removes the
    // entry when it answers true.
    template <class Drop>
    void erase(FilterOp op, const SqlValue &operand, Drop &&drop)
    {
        auto &map = maps_[slot(op)];
        if (auto it = map.find(operand); it != map.end() && drop(it->second))
            map.erase(it);
    }

    bool empty() const
    {
        for (const auto &map : maps_)
            if (!map.empty())
                return false;
        return true;
    }

    // Calls `f` with each entry whose filter `value` passes, walking no
    // other entry but, for neq, the one of the value itself.
    template <class F>
    void forEachMatch(const SqlValue &value, F &&f) const
    {
        const auto &eq = maps_[slot(FilterOp::Eq)];
        if (auto it = eq.find(value); it != eq.end())
            f(it->second);
        for (const auto &[operand, e] : maps_[slot(FilterOp::Neq)])
            if (compareFilterValues(operand, value) != 0)
                f(e);
        // value < operand, value <= operand: the operands above (or from) it.
        const auto &lt = maps_[slot(FilterOp::Lt)];
        for (auto it = lt.upper_bound(value); it != lt.end(); ++it)
            f(it->second);
        const auto &lte = maps_[slot(FilterOp::Lte)];
        for (auto it = lte.lower_bound(value); it != lte.end(); ++it)
            f(it->second);
        // value > operand, value >= operand: the operands below (or up to) it.
        const auto &gt = maps_[slot(FilterOp::Gt)];
        for (auto it = gt.begin(), end = gt.lower_bound(value); it != end; ++it)
            f(it->second);
        const auto &gte = maps_[slot(FilterOp::Gte)];
        for (auto it = gte.begin(), end = gte.upper_bound(value); it != end; ++it)
            f(it->second);
    }

private:
    // `in` keeps its items beside eq's operands.
    static std::size_t slot(FilterOp op) { return op == FilterOp::In ? 0 : static_cast<std::size_t>(op); }
    std::array<std::map<SqlValue, Entry, FilterValueOrder>, 6> maps_;
};

} // namespace velmora::server
