// What a /rest/v1 request says in text, by the first byte: 0 a table's
// query string, 1 an RPC's (then each filter's operand as every column type
// would take it, and the like patterns matched), 2 and 3 a Range header.

#include "fuzz_support.h"

#include "rest/like_match.h"
#include "rest/query_parser.h"
#include "rest/rest_engine.h"
#include "db/sql_values.h"

#include <vector>

using namespace velmora::server;

namespace {

// Tries the operand as every column type; a RestFailure counts as a refusal, and any other
// exception or crash reaches the fuzzer as a finding.
void operand(const std::string &text)
{
    for (const auto type : velmora::fuzz::kColumnTypes) {
        try {
            sqlFromText(text, type);
        } catch (const RestFailure &) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // An empty input has no selector byte, so data[0] is read only past this.
    if (size == 0)
        return 0;
    // Bit 0 picks RPC over table parsing, and bit 1 sends the rest to the Range header instead, so
    // selectors 2 and 3 (and 6, 7, …) both reach it.
    const bool rpc = data[0] & 1;
    const std::string_view query(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 2) {
        try {
            if (const auto range = parseRangeHeader(query)) {
                FUZZ_CHECK(range->offset >= 0);
                FUZZ_CHECK(!range->count || *range->count >= 1);
            }
        } catch (const RestFailure &failure) {
            // A Range header may only be refused as malformed (400) or unsatisfiable (416).
            FUZZ_CHECK(failure.status == 400 || failure.status == 416);
        }
        return 0;
    }
    ParsedQuery parsed;
    try {
        parsed = rpc ? parseRpcQuery(query) : parseTableQuery(query);
    } catch (const RestFailure &failure) {
        // Any refusal of a query string must be the client's fault, a 4xx status.
        FUZZ_CHECK(failure.status >= 400 && failure.status < 500);
        return 0;
    }
    // An explicit stack walks the and/or tree, so deep nesting cannot exhaust the call stack;
    // children are pushed first, and only leaves carry a condition.
    std::vector<const FilterNode *> pending{&parsed.filter};
    while (!pending.empty()) {
        const FilterNode *node = pending.back();
        pending.pop_back();
        for (const auto &child : node->children)
            pending.push_back(&child);
        if (node->kind != FilterNode::Kind::Leaf)
            continue;
        const auto &c = node->condition;
        operand(c.value);
        for (const auto &item : c.list)
            operand(item);
        // Each like pattern is matched against itself, the column name and the whole query,
        // case-insensitively for ilike.
        if (c.op == "like" || c.op == "ilike") {
            likeMatch(c.value, c.value, c.op == "ilike");
            likeMatch(c.column, c.value, c.op == "ilike");
            likeMatch(query, c.value, c.op == "ilike");
        }
    }
    // Plain parameters are converted as operands too.
    for (const auto &[name, value] : parsed.plain)
        operand(value);
    return 0;
}
