/*
 * Parses `column=op.value` filter text into a ChangeFilter and supplies the order used to match
 * row values against its operands. parseChangeFilter splits the text at its first '=' and the
 * first '.' after it, and looks the operator up in kOps. It asks the caller's callback for the
 * column's type, then converts each operand text (one value, or the items parseItems reads from an
 * `in` list) with sqlFromText. Operands are sorted and deduplicated with compareFilterValues, the
 * order FilterValueOrder gives the index maps. filterValue converts a row's JSON value the same
 * way, giving nullopt instead of throwing.
 */
#include "realtime/change_filter.h"

#include "rest/rest_engine.h"

#include <algorithm>
#include <cctype>
#include <variant>

namespace velmora::server {

namespace {

constexpr std::string_view kParseError = "Error parsing `filter` params: ";

struct OpName {
    std::string_view name;
    FilterOp op;
};
// Names are matched exactly and case-sensitively against the text between '=' and the first '.',
// so "EQ" is refused.
constexpr std::array<OpName, 7> kOps = {{{"eq", FilterOp::Eq},
                                         {"neq", FilterOp::Neq},
                                         {"lt", FilterOp::Lt},
                                         {"lte", FilterOp::Lte},
                                         {"gt", FilterOp::Gt},
                                         {"gte", FilterOp::Gte},
                                         {"in", FilterOp::In}}};

// The six characters std::isspace accepts in the C locale, tested without consulting any locale.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The unsigned char cast keeps tolower's argument non-negative for bytes above 127; this is used
// only to recognise a bare NULL item.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The items between the parentheses of an `in` filter, read as the
// elements of a Postgres array literal: comma-separated, blanks around an
// item dropped, an item in double quotes taken as written (a backslash
// escapes the next character, in quotes or not), an unquoted NULL a null
// item. nullopt when malformed (an empty item, a stray quote or brace).
std::optional<std::vector<std::optional<std::string>>> parseItems(std::string_view body)
{
    std::vector<std::optional<std::string>> items;
    std::size_t pos = 0;
    const auto skipBlanks = [&] {
        while (pos < body.size() && blank(body[pos]))
            ++pos;
    };
    skipBlanks();
    // Only an all-blank body gives an empty list; "( , )" reaches the loop and fails on its empty
    // first item.
    if (pos == body.size())
        return items;   // () lists nothing
    for (;;) {
        skipBlanks();
        // End of body right after a comma is a trailing comma: "a," gives nullopt.
        if (pos == body.size())
            return std::nullopt;
        std::string item;
        bool quoted = false, escaped = false;
        if (body[pos] == '"') {
            quoted = true;
            ++pos;
            for (;;) {
                if (pos == body.size())
                    return std::nullopt;
                const char c = body[pos++];
                if (c == '"')
                    break;
                if (c == '\\') {
                    if (pos == body.size())
                        return std::nullopt;
                    item += body[pos++];
                } else {
                    item += c;
                }
            }
            // Blanks after the closing quote are dropped so `"a" , b` reads; any other character
            // there fails the comma check below, e.g. `"a"x`.
            skipBlanks();
        } else {
            std::size_t kept = 0;   // length without trailing blanks that were not escaped
            while (pos < body.size() && body[pos] != ',') {
                const char c = body[pos++];
                if (c == '"' || c == '{' || c == '}')
                    return std::nullopt;
                if (c == '\\') {
                    if (pos == body.size())
                        return std::nullopt;
                    item += body[pos++];
                    escaped = true;
                    kept = item.size();
                } else {
                    item += c;
                    if (!blank(c))
                        kept = item.size();
                }
            }
            item.resize(kept);
            // Only an unquoted item may not be empty; `""` gives an empty string item.
            if (item.empty())
                return std::nullopt;
        }
        // Only a bare null in any letter case becomes a null item; a quoted "NULL" or one with an
        // escape like N\ULL stays text.
        if (!quoted && !escaped && equalsNoCase(item, "null"))
            items.emplace_back(std::nullopt);
        else
            items.emplace_back(std::move(item));
        if (pos == body.size())
            return items;
        if (body[pos] != ',')
            return std::nullopt;
        ++pos;
    }
}

bool isNumber(const SqlValue &v)
{
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
}

// Both kinds go to long double so an integer and a double compare on one scale.
long double asNumber(const SqlValue &v)
{
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return static_cast<long double>(*i);
    return static_cast<long double>(std::get<double>(v));
}

} // namespace

std::optional<ChangeFilter> parseChangeFilter(const std::string &text, const ColumnTypeOf &columnType, std::string &error)
{
    // The returned nullopt converts to the caller's optional<ChangeFilter>, with `error` already
    // set.
    const auto fail = [&](const std::string &why) {
        error = std::string(kParseError) + why;
        return std::nullopt;
    };
    const auto eq = text.find('=');
    // For "x=in.(1.5,2)" the dot searched is the first after '=', so op is "in" and the value
    // "(1.5,2)"; later '=' and '.' stay in the value. Without '=' or a following '.', the whole
    // text is the error.
    const auto dot = eq == std::string::npos ? std::string::npos : text.find('.', eq + 1);
    if (dot == std::string::npos)
        return fail(text);
    const std::string_view opName = std::string_view(text).substr(eq + 1, dot - eq - 1);
    const auto op = std::find_if(kOps.begin(), kOps.end(), [&](const OpName &o) { return o.name == opName; });
    if (op == kOps.end())
        return fail(text);

    ChangeFilter filter;
    filter.column = text.substr(0, eq);
    filter.op = op->op;
    // The callback alone decides whether the column exists.
    const auto type = columnType(filter.column);
    if (!type)
        return fail("no column " + filter.column);
    filter.type = *type;
    // Order operators are refused on JSON columns; eq, neq and in stay allowed.
    if (filter.type == ColumnType::Json && filter.op != FilterOp::Eq && filter.op != FilterOp::Neq && filter.op != FilterOp::In)
        return fail("the json column " + filter.column + " has no order for " + std::string(opName));

    const std::string value = text.substr(dot + 1);
    std::vector<std::optional<std::string>> items;
    if (filter.op == FilterOp::In) {
        // "in.()" passes with an empty body, leaving no operands.
        if (value.size() < 2 || value.front() != '(' || value.back() != ')')
            return fail("`in` filter value must be wrapped by parentheses");
        auto parsed = parseItems(std::string_view(value).substr(1, value.size() - 2));
        if (!parsed)
            return fail("malformed `in` list " + value);
        // The limit counts items before duplicates and NULL items are dropped.
        if (parsed->size() > kMaxInItems)
            return fail("too many values for `in` filter. Maximum " + std::to_string(kMaxInItems));
        items = std::move(*parsed);
    } else {
        // Other operators take the whole remainder as one operand without unquoting: "name=eq.a,b"
        // compares with "a,b".
        items.emplace_back(value);
    }
    try {
        // NULL items are skipped; a RestFailure thrown while converting any item refuses the
        // filter with its message.
        for (const auto &item : items)
            if (item)
                filter.operands.push_back(sqlFromText(*item, filter.type));
    } catch (const RestFailure &e) {
        return fail(e.message);
    }
    // Sorting then collapsing neighbours that compare equal: in.(5,3,5) leaves operands 3 and 5.
    std::sort(filter.operands.begin(), filter.operands.end(), FilterValueOrder{});
    filter.operands.erase(std::unique(filter.operands.begin(), filter.operands.end(),
                                      [](const SqlValue &a, const SqlValue &b) { return compareFilterValues(a, b) == 0; }),
                          filter.operands.end());
    return filter;
}

std::optional<SqlValue> filterValue(const nlohmann::json &value, ColumnType type)
{
    // A NULL row value matches no filter, neq included, since it never becomes a value to compare.
    if (value.is_null())
        return std::nullopt;
    try {
        auto v = sqlFromJson(value, type);
        // A monostate result is also taken as NULL.
        if (std::holds_alternative<std::monostate>(v))
            return std::nullopt;
        return v;
    } catch (const RestFailure &) {
        return std::nullopt;
    }
}

int compareFilterValues(const SqlValue &a, const SqlValue &b)
{
    // Integers and doubles compare numerically across kinds: 2 and 2.0 give 0.
    if (isNumber(a) && isNumber(b)) {
        const auto x = asNumber(a), y = asNumber(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    // Values of different alternatives order by their position in SqlValue, keeping the order
    // strict for the index maps.
    if (a.index() != b.index())
        return a.index() < b.index() ? -1 : 1;
    if (const auto *s = std::get_if<std::string>(&a)) {
        // std::string::compare orders byte by byte; its result is clamped to -1, 0 or 1.
        const int c = s->compare(std::get<std::string>(b));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return 0;   // both NULL
}

} // namespace velmora::server
