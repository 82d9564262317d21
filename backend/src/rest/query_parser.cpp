/*
 * Turns the query string of a REST table or RPC request into a ParsedQuery. splitQuery
 * percent-decodes the key/value pairs, and parseQuery routes each key to the select, order,
 * limit/offset, column-list or filter readers. Filters form a FilterNode tree under one And root:
 * a plain column parameter gives a leaf, and or/and parameters are read by the mutually recursive
 * parseTreeItems and parseTreeItem. Each failure leaves through parseError as a 400 RestFailure
 * with code PGRST100 quoting the offending text, cut short when long. The Range header is read
 * apart into an ItemRange.
 */
#include "rest/query_parser.h"

#include "rest/rest_engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace velmora::server {

namespace {

// A top-level or/and group is depth 1 and each nested group adds one, so sixteen levels of groups
// are accepted.
constexpr int maxTreeDepth = 16;
constexpr std::size_t maxShown = 120;

std::string shown(std::string_view text)
{
    // A 130-character text is quoted as its first 120 characters followed by "...".
    return text.size() > maxShown ? std::string(text.substr(0, maxShown)) + "..." : std::string(text);
}

[[noreturn]] void parseError(const std::string &what, std::string_view text, const std::string &details)
{
    throw RestFailure(400, "PGRST100", "failed to parse " + what + " (" + shown(text) + ")", details);
}

bool isIdentifier(std::string_view name)
{
    // Up to 63 characters, a letter or underscore first, then letters, digits or underscores;
    // anything else is refused rather than quoted.
    if (name.empty() || name.size() > 63)
        return false;
    if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string_view trim(std::string_view text)
{
    // Trims spaces, tabs and newlines only, so "a, b" and "a,\nb" split into the same names.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Splits at commas outside double quotes and parentheses.
std::vector<std::string_view> splitTopLevel(std::string_view text)
{
    std::vector<std::string_view> parts;
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    // Inside quotes a backslash skips the next character, so an escaped quote does not end the
    // string. For a,b(c,d),"e,f" the parts are a, b(c,d) and "e,f".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last comma is always added, so an empty text yields one empty part, which
    // the callers then refuse as a name.
    parts.push_back(text.substr(start));
    return parts;
}

bool isSimpleOp(std::string_view op)
{
    static constexpr std::string_view ops[] = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike"};
    return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

// Reads a value inside a logic tree or an "in" list starting at `pos`: a
// double-quoted string with backslash escapes, or plain text up to ',' or ')'.
std::string readTreeValue(std::string_view text, std::size_t &pos, const std::string &what, std::string_view whole)
{
    std::string value;
    // Quoted: a backslash keeps the next character as it is, and the closing quote is consumed;
    // reaching the end first fails.
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (true) {
            if (pos >= text.size())
                parseError(what, whole, "unterminated quoted value");
            const char c = text[pos++];
            if (c == '"')
                break;
            if (c == '\\') {
                if (pos >= text.size())
                    parseError(what, whole, "unterminated quoted value");
                value.push_back(text[pos++]);
            } else {
                value.push_back(c);
            }
        }
        return value;
    }
    // Bare: stops at ',' or ')' without consuming it, so the caller sees the separator; an empty
    // bare value is allowed, and a '(' or '"' inside one is refused.
    while (pos < text.size() && text[pos] != ',' && text[pos] != ')') {
        if (text[pos] == '(' || text[pos] == '"')
            parseError(what, whole, std::string("unexpected \"") + text[pos] + "\" in a value; quote the value");
        value.push_back(text[pos++]);
    }
    return value;
}

// "(a,b,"c,d")" -> {a, b, c,d}; `pos` at the '('.
std::vector<std::string> readList(std::string_view text, std::size_t &pos, const std::string &what, std::string_view whole)
{
    if (pos >= text.size() || text[pos] != '(')
        parseError(what, whole, "expecting \"(\" to open the list");
    ++pos;
    std::vector<std::string> items;
    // "()" gives an empty list; otherwise each item is read by readTreeValue and pos ends just
    // past the ')'.
    if (pos < text.size() && text[pos] == ')') {
        ++pos;
        return items;
    }
    while (true) {
        items.push_back(readTreeValue(text, pos, what, whole));
        if (pos >= text.size())
            parseError(what, whole, "expecting \")\" to close the list");
        if (text[pos] == ')') {
            ++pos;
            return items;
        }
        ++pos;   // ','
    }
}

void readIsOperand(Condition &condition, const std::string &what, std::string_view whole)
{
    // The word is lower-cased and stored so, so "is.NULL" is kept as null.
    std::string word = condition.value;
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word != "null" && word != "not_null" && word != "true" && word != "false" && word != "unknown")
        parseError(what, whole, "\"is\" takes null, not_null, true, false or unknown");
    condition.value = word;
}

// "[not.]op.operand" of a top-level filter parameter; the operand is taken as it is.
FilterNode parseTopLevelCondition(const std::string &column, std::string_view text)
{
    FilterNode node;
    node.kind = FilterNode::Kind::Leaf;
    node.condition.column = column;
    std::string_view rest = text;
    // The column was already checked by parseQuery; only the first dot after the optional "not."
    // splits, so "eq.a.b" compares with "a.b".
    if (rest.starts_with("not.")) {
        node.negated = true;
        rest.remove_prefix(4);
    }
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos)
        parseError("filter", text, "expecting \"<operator>.<value>\"");
    const std::string op(rest.substr(0, dot));
    const std::string_view operand = rest.substr(dot + 1);
    node.condition.op = op;
    // An "in" list must take the whole operand: "in.(1,2)x" fails on the text after the list.
    if (op == "in") {
        std::size_t pos = 0;
        node.condition.list = readList(operand, pos, "filter", text);
        if (pos != operand.size())
            parseError("filter", text, "unexpected text after the list");
    } else if (op == "is") {
        node.condition.value = std::string(operand);
        readIsOperand(node.condition, "filter", text);
    } else if (isSimpleOp(op)) {
        node.condition.value = std::string(operand);
    } else {
        parseError("filter", text, "unknown operator \"" + shown(op) + "\"");
    }
    return node;
}

FilterNode parseTreeItems(std::string_view text, std::size_t &pos, FilterNode::Kind kind, bool negated, int depth,
                          std::string_view whole);

// One item of a logic tree at `pos`: "[not.]and(...)", "[not.]or(...)" or "col.[not.]op.value".
FilterNode parseTreeItem(std::string_view text, std::size_t &pos, int depth, std::string_view whole)
{
    bool negated = false;
    // "not." here negates a whole and(...)/or(...) group; before a column it is refused below, and
    // the operator is negated instead.
    if (text.substr(pos).starts_with("not.")) {
        negated = true;
        pos += 4;
    }
    for (auto [word, kind] : {std::pair{std::string_view("and("), FilterNode::Kind::And}, std::pair{std::string_view("or("), FilterNode::Kind::Or}}) {
        if (text.substr(pos).starts_with(word)) {
            // Stops pos on the '(' that parseTreeItems expects, and one level deeper.
            pos += word.size() - 1;
            return parseTreeItems(text, pos, kind, negated, depth + 1, whole);
        }
    }
    if (negated)
        parseError("logic tree", whole, "\"not.\" must precede and(...) or or(...) here; negate the operator instead");
    const auto dot = text.find('.', pos);
    if (dot == std::string_view::npos)
        parseError("logic tree", whole, "expecting \"<column>.<operator>.<value>\"");
    FilterNode node;
    node.kind = FilterNode::Kind::Leaf;
    // The column name is trimmed, so "or(a.eq.1, b.eq.2)" reads b despite the space after the
    // comma.
    node.condition.column = std::string(trim(text.substr(pos, dot - pos)));
    if (!isIdentifier(node.condition.column))
        parseError("logic tree", whole, "\"" + shown(node.condition.column) + "\" is not a column name");
    pos = dot + 1;
    if (text.substr(pos).starts_with("not.")) {
        node.negated = true;
        pos += 4;
    }
    const auto opEnd = text.find('.', pos);
    if (opEnd == std::string_view::npos)
        parseError("logic tree", whole, "expecting \"<operator>.<value>\"");
    node.condition.op = std::string(text.substr(pos, opEnd - pos));
    pos = opEnd + 1;
    if (node.condition.op == "in") {
        node.condition.list = readList(text, pos, "logic tree", whole);
    } else {
        // The value ends at the next ',' or ')', so one with either must be quoted: b.eq."x,y".
        node.condition.value = readTreeValue(text, pos, "logic tree", whole);
        if (node.condition.op == "is")
            readIsOperand(node.condition, "logic tree", whole);
        else if (!isSimpleOp(node.condition.op))
            parseError("logic tree", whole, "unknown operator \"" + shown(node.condition.op) + "\"");
    }
    return node;
}

// "(item,item,...)" at `pos`.
FilterNode parseTreeItems(std::string_view text, std::size_t &pos, FilterNode::Kind kind, bool negated, int depth,
                          std::string_view whole)
{
    // Depth is checked before anything is read, so an overly deep tree fails before its inner
    // items are parsed.
    if (depth > maxTreeDepth)
        parseError("logic tree", whole, "nested too deeply");
    if (pos >= text.size() || text[pos] != '(')
        parseError("logic tree", whole, "expecting \"(\"");
    ++pos;
    FilterNode node;
    node.kind = kind;
    node.negated = negated;
    // A group needs at least one item: "or()" fails inside parseTreeItem, which finds no column
    // there.
    while (true) {
        node.children.push_back(parseTreeItem(text, pos, depth, whole));
        if (pos >= text.size())
            parseError("logic tree", whole, "expecting \")\"");
        if (text[pos] == ')') {
            ++pos;
            return node;
        }
        // Items are separated only by commas; any other character after an item fails.
        if (text[pos] != ',')
            parseError("logic tree", whole, std::string("unexpected \"") + text[pos] + "\"");
        ++pos;
    }
}

std::vector<SelectItem> parseSelect(std::string_view text)
{
    std::vector<SelectItem> items;
    const auto parts = splitTopLevel(text);
    // The part count is checked before any part is parsed.
    if (parts.size() > kMaxSelectColumns)
        failTooManySelectColumns(text);
    for (std::string_view part : parts) {
        part = trim(part);
        SelectItem item;
        if (part == "*") {
            item.column = "*";
            items.push_back(item);
            continue;
        }
        // Checked before the single-colon alias split, so "a::text" is refused as a cast rather
        // than read as alias a.
        if (part.find("::") != std::string_view::npos || part.find("->") != std::string_view::npos
            || part.find('(') != std::string_view::npos)
            parseError("select parameter", text, "casts, JSON paths and embedded resources are not supported");
        const auto colon = part.find(':');
        if (colon != std::string_view::npos) {
            item.alias = std::string(trim(part.substr(0, colon)));
            part = trim(part.substr(colon + 1));
            if (!isIdentifier(item.alias))
                parseError("select parameter", text, "\"" + shown(item.alias) + "\" is not a valid alias");
        }
        item.column = std::string(part);
        if (!isIdentifier(item.column))
            parseError("select parameter", text, "\"" + shown(item.column) + "\" is not a column name");
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<OrderItem> parseOrder(std::string_view text)
{
    std::vector<OrderItem> items;
    const auto parts = splitTopLevel(text);
    if (parts.size() > kMaxOrderTerms)
        parseError("order", text, "more than " + std::to_string(kMaxOrderTerms) + " terms");
    for (std::string_view part : parts) {
        OrderItem item;
        std::vector<std::string_view> words;
        std::size_t start = 0;
        while (true) {
            const auto dot = part.find('.', start);
            words.push_back(trim(part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
        item.column = std::string(words[0]);
        if (!isIdentifier(item.column) || words.size() > 3)
            parseError("order", text, "expecting \"<column>[.asc|.desc][.nullsfirst|.nullslast]\"");
        bool sawDirection = false, sawNulls = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            // Direction must come before nulls and each at most once: "name.desc.nullslast" sets
            // descending, while "name.nullsfirst.desc" fails.
            if ((words[i] == "asc" || words[i] == "desc") && !sawDirection && !sawNulls) {
                item.descending = words[i] == "desc";
                sawDirection = true;
            } else if ((words[i] == "nullsfirst" || words[i] == "nullslast") && !sawNulls) {
                item.nullsFirst = words[i] == "nullsfirst";
                sawNulls = true;
            } else {
                parseError("order", text, "unexpected \"" + shown(words[i]) + "\"");
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::int64_t parseCount(const std::string &what, std::string_view text)
{
    std::int64_t value = -1;
    // from_chars takes no sign or spaces; overflow fails through ec, and a negative value fails
    // the explicit check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        parseError(what, text, "expecting a non-negative integer");
    return value;
}

std::vector<std::string> parseColumnList(const std::string &what, std::string_view text)
{
    std::vector<std::string> names;
    for (std::string_view part : splitTopLevel(text)) {
        part = trim(part);
        // One pair of surrounding double quotes is dropped, so "\"id\", name" gives id and name; a
        // quoted name must still be an identifier.
        if (part.size() >= 2 && part.front() == '"' && part.back() == '"')
            part = part.substr(1, part.size() - 2);
        if (!isIdentifier(part))
            parseError(what, text, "\"" + shown(part) + "\" is not a column name");
        names.emplace_back(part);
    }
    return names;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes a query-string component ('+' is a space).
std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '+' turns into a space, while "%2B" stays a literal '+'.
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Needs two characters after '%': "%4" at the end fails, "%41" gives 'A'.
            if (i + 2 >= text.size())
                parseError("query string", text, "incomplete percent escape");
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                parseError("query string", text, "invalid percent escape");
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits and decodes "a=1&b=2"; a key without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> splitQuery(std::string_view rawQuery)
{
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t start = 0;
    while (start <= rawQuery.size()) {
        auto end = rawQuery.find('&', start);
        if (end == std::string_view::npos)
            end = rawQuery.size();
        const std::string_view part = rawQuery.substr(start, end - start);
        // Empty parts from "&&" or a trailing '&' are skipped; only the first '=' splits, so
        // "a=b=c" gives value "b=c".
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos)
                params.emplace_back(percentDecode(part), std::string());
            else
                params.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
        }
        start = end + 1;
    }
    return params;
}

std::size_t conditionCount(const FilterNode &node)
{
    // Only leaves count; and/or groups themselves add nothing to the total.
    if (node.kind == FilterNode::Kind::Leaf)
        return 1;
    std::size_t n = 0;
    for (const auto &child : node.children)
        n += conditionCount(child);
    return n;
}

ParsedQuery parseQuery(std::string_view rawQuery, bool rpc)
{
    ParsedQuery query;
    query.filter.kind = FilterNode::Kind::And;
    // A repeated select, order, limit or the like keeps its last value, while each filter
    // parameter adds another child to the And root.
    for (auto &[key, value] : splitQuery(rawQuery)) {
        if (key == "select") {
            query.select = parseSelect(value);
            query.selectGiven = true;
            query.selectText = value;
        } else if (key == "order") {
            query.order = parseOrder(value);
        } else if (key == "limit") {
            query.limit = parseCount("limit", value);
        } else if (key == "offset") {
            query.offset = parseCount("offset", value);
        } else if (key == "on_conflict") {
            query.onConflict = parseColumnList("on_conflict", value);
        } else if (key == "columns") {
            query.columns = parseColumnList("columns", value);
        } else if (key == "apikey") {
            // the gateway's key parameter: not a filter
        } else if (rpc) {
            // For RPC every other key, "or" and "and" included, is passed on as a plain argument
            // without filter parsing.
            query.plain.emplace_back(key, value);
        } else if (key == "or" || key == "and" || key == "not.or" || key == "not.and") {
            const bool negated = key.starts_with("not.");
            const auto kind = key.ends_with("or") ? FilterNode::Kind::Or : FilterNode::Kind::And;
            std::size_t pos = 0;
            query.filter.children.push_back(parseTreeItems(value, pos, kind, negated, 1, value));
            // Whatever follows the group's closing ')' is refused, e.g. "or=(a.eq.1)x".
            if (pos != value.size())
                parseError("logic tree", value, "unexpected text after \")\"");
        } else if (isIdentifier(key)) {
            query.filter.children.push_back(parseTopLevelCondition(key, value));
        } else {
            parseError("filter", key, "\"" + shown(key) + "\" is not a column name");
        }
    }
    // The total is checked once, after all parameters, so one or several parameters together can
    // exceed it.
    if (conditionCount(query.filter) > kMaxFilterConditions)
        parseError("filter", rawQuery, "more than " + std::to_string(kMaxFilterConditions) + " conditions");
    return query;
}

} // namespace

// Outside the anonymous namespace so other code can raise the same error for too many select
// columns.
void failTooManySelectColumns(std::string_view text)
{
    parseError("select parameter", text, "more than " + std::to_string(kMaxSelectColumns) + " columns");
}

ParsedQuery parseTableQuery(std::string_view rawQuery)
{
    return parseQuery(rawQuery, false);
}

std::optional<ItemRange> parseRangeHeader(std::string_view header)
{
    std::string text(header);
    if (text.empty())
        return std::nullopt;
    // The "items=" prefix is optional; "0-9" and "items=0-9" are read the same way.
    if (text.starts_with("items="))
        text = text.substr(6);
    const auto dash = text.find('-');
    auto number = [](std::string_view part) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty())
            return std::nullopt;
        return value;
    };
    // No dash is a 400 parse failure, while a bad number or an end below the start is a 416.
    if (dash == std::string::npos)
        throw RestFailure(400, "PGRST100", "failed to parse the Range header (" + text + ")");
    const auto from = number(std::string_view(text).substr(0, dash));
    const std::string_view rest = std::string_view(text).substr(dash + 1);
    // An open end such as "5-" leaves the count unset.
    const auto to = rest.empty() ? std::optional<std::int64_t>() : number(rest);
    if (!from || (!rest.empty() && (!to || *to < *from)))
        throw RestFailure(416, "PGRST103", "Requested range not satisfiable");
    ItemRange range{*from, std::nullopt};
    // 0 to the largest number holds one item more than a count can say.
    if (to)
        range.count = *to - *from < std::numeric_limits<std::int64_t>::max() ? *to - *from + 1 : *to - *from;
    return range;
}

ParsedQuery parseRpcQuery(std::string_view rawQuery)
{
    return parseQuery(rawQuery, true);
}

} // namespace velmora::server
