// A postgres_changes filter and the rows it meets: "<filter>\n<row value>
// \n<row value>...". The filter is read against a table of every column
// type; each row value (JSON) is read as its column's type and passed
// through an index of the filter's operands, which must reach exactly the
// operands the filter's operator passes it against. The order the index
// keeps must be one: antisymmetric and consistent with equality.

#include "fuzz_support.h"

#include "realtime/change_filter.h"


using namespace velmora::server;

namespace {

int sign(int x)
{
    return x < 0 ? -1 : (x > 0 ? 1 : 0);
}

// Whether a row's `value` passes `op` against `operand`, compared directly.
bool passes(FilterOp op, const SqlValue &value, const SqlValue &operand)
{
    const int c = compareFilterValues(value, operand);
    switch (op) {
    case FilterOp::Eq:
    case FilterOp::In: return c == 0;
    case FilterOp::Neq: return c != 0;
    case FilterOp::Lt: return c < 0;
    case FilterOp::Lte: return c <= 0;
    case FilterOp::Gt: return c > 0;
    case FilterOp::Gte: return c >= 0;
    }
    return false;
}

constexpr std::size_t kMaxCompared = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    auto [filterText, rows] = velmora::fuzz::splitAt(input, '\n');
    std::string error;
    const auto filter = parseChangeFilter(std::string(filterText), velmora::fuzz::tableColumn, error);
    if (!filter) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(filter->operands.size() <= kMaxInItems);
    FilterIndex<int> index;
    for (const auto &operand : filter->operands)
        ++index.entry(filter->op, operand);
    std::vector<SqlValue> seen(filter->operands.begin(), filter->operands.end());
    while (!rows.empty()) {
        const auto [row, rest] = velmora::fuzz::splitAt(rows, '\n');
        rows = rest;
        const auto value = velmora::fuzz::readOutsideJson(row);
        if (!value)
            continue;
        const auto v = filterValue(*value, filter->type);
        if (!v)
            continue;
        int matched = 0;
        index.forEachMatch(*v, [&](int count) { matched += count; });
        int expected = 0;
        for (const auto &operand : filter->operands)
            expected += passes(filter->op, *v, operand) ? 1 : 0;
        FUZZ_CHECK(matched == expected);
        if (seen.size() < kMaxCompared)
            seen.push_back(*v);
    }
    for (const auto &a : seen) {
        FUZZ_CHECK(compareFilterValues(a, a) == 0);
        for (const auto &b : seen)
            FUZZ_CHECK(sign(compareFilterValues(a, b)) == -sign(compareFilterValues(b, a)));
    }
    for (const auto &operand : filter->operands)
        index.erase(filter->op, operand, [](int &count) { return --count == 0; });
    FUZZ_CHECK(index.empty());
    return 0;
}
