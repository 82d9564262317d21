// Filters of postgres_changes bindings: the operators eq, neq, lt, lte, gt,
// gte and in, read and compared by the column's type (UUIDs whatever their
// case, numbers as numbers, timestamps as times), the filters that are
// refused and why, the index that hands a value only the filters it passes;
// and the same filters on a published table over a real socket.

#include <utility>

#include "test_realtime_fixture.h"

#include "realtime/change_filter.h"
#include "realtime/realtime_service.h"

#include <map>
#include <set>

namespace velmora::server::testing {
namespace {

using json = nlohmann::json;

// Every column a filter may name, with the type its operands are read as; the columns match those
// of the filter_samples table made below, and a name missing here is refused with "no column"
// followed by the name, an empty one included.
const std::map<std::string, ColumnType> kColumns = {
    {"n", ColumnType::Integer}, {"r", ColumnType::Real},    {"t", ColumnType::Text},      {"id", ColumnType::Uuid},
    {"ts", ColumnType::Timestamp}, {"flag", ColumnType::Boolean}, {"doc", ColumnType::Json},
};

// The resolver handed to parseChangeFilter: nullopt for an unknown column, so this table alone
// decides each filter's type.
std::optional<ColumnType> typeOf(const std::string &column)
{
    const auto it = kColumns.find(column);
    return it == kColumns.end() ? std::nullopt : std::optional(it->second);
}

// Parses against kColumns; the tests read `error` only when no filter comes back.
std::optional<ChangeFilter> parse(const std::string &text, std::string &error)
{
    return parseChangeFilter(text, typeOf, error);
}

// Whether a row whose filtered column holds `value` passes `filter`, asked
// of an index that holds that filter alone (as delivery asks it).
bool passes(const ChangeFilter &filter, const json &value)
{
    // One entry per operand, each worth 1, so the sum below counts how many entries the value
    // reached. For "n=in.(1, 10 ,100)" and 10, only the entry of 10 is reached, giving 1.
    FilterIndex<int> index;
    for (const auto &operand : filter.operands)
        index.entry(filter.op, operand) = 1;
    // When filterValue gives nothing for the row's value, the row passes no filter at all, neq
    // included, without asking the index.
    const auto v = filterValue(value, filter.type);
    if (!v)
        return false;
    int reached = 0;
    // Summing instead of setting a flag shows an index that hands one entry twice, which EXPECT_LE
    // reports.
    index.forEachMatch(*v, [&](int e) { reached += e; });
    EXPECT_LE(reached, 1) << "one filter reached more than once";
    // Exactly one reach counts as passing; none means the value failed the filter.
    return reached == 1;
}

TEST(RealtimeFilters, EachOperatorComparesByTheColumnsType)
{
    // One UUID in two spellings; each case below expects them to compare equal.
    const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    struct Case {
        std::string filter;
        json value;   // the row's value of the column
        bool passes;
    };
    // Worked examples: "ts=lt.2026-01-01T12:00:00Z" against 13:00+02:00 passes, since that is
    // 11:00 UTC. "t=gt.a" against "B" fails, since byte 'B' sorts before 'a'. "n=eq.007" passes
    // for 7, because the operand is read as the number 7.
    const std::vector<Case> cases = {
        // UUIDs in either case.
        {"id=eq." + upper, lower, true},
        {"id=eq." + lower, upper, true},
        {"id=neq." + upper, lower, false},
        {"id=in.(00000000-0000-0000-0000-000000000001," + upper + ")", lower, true},
        {"id=in.(00000000-0000-0000-0000-000000000001)", lower, false},
        // Numbers as numbers, not as their spelling.
        {"n=lt.10", 9, true},
        {"n=gt.10", 9, false},
        {"n=lte.9", 9, true},
        {"n=lt.9", 9, false},
        {"n=gte.9", 9, true},
        {"n=gt.-10", -9, true},
        {"n=eq.007", 7, true},
        {"n=neq.7", 7, false},
        {"n=neq.7", 8, true},
        {"n=in.(1, 10 ,100)", 10, true},
        {"n=in.(1,100)", 10, false},
        {"r=gt.3", 10.0, true},
        {"r=eq.10", 10.0, true},
        {"r=lt.2.5", 2.25, true},
        {"r=gte.1e3", 999.5, false},
        // Timestamps as times, whatever the zone either is written in.
        {"ts=eq.2026-01-01T11:00:00+01:00", "2026-01-01T10:00:00.000000+00:00", true},
        {"ts=lt.2026-01-01T12:00:00Z", "2026-01-01T13:00:00+02:00", true},
        {"ts=gt.2026-01-01T12:00:00Z", "2026-01-01T13:00:00+02:00", false},
        {"ts=gte.2026-01-01 11:00:00", "2026-01-01T13:00:00+02:00", true},
        {"ts=lte.2025-12-31T23:59:59.999Z", "2026-01-01T00:00:00Z", false},
        // Texts byte by byte; `in` items quoted as in an array literal.
        {"t=eq.b", "b", true},
        {"t=eq.b", "B", false},
        {"t=gt.a", "B", false},
        {"t=gt.a", "b", true},
        {"t=eq.", "", true},
        {"t=eq.a.b", "a.b", true},
        {"t=in.(\"x,y\",b)", "x,y", true},
        {"t=in.(\"x,y\",b)", "x", false},
        {"t=in.( \"a \\\"q\\\" (1)\" )", "a \"q\" (1)", true},
        {"t=in.(a\\,b)", "a,b", true},
        {"t=in.(  spaced out  )", "spaced out", true},
        {"t=in.(NULL,x)", "NULL", false},
        {"t=in.(\"NULL\",x)", "NULL", true},
        {"t=in.()", "", false},
        // Booleans, false before true.
        {"flag=eq.true", true, true},
        {"flag=eq.t", false, false},
        {"flag=neq.true", false, true},
        {"flag=lt.true", false, true},
        // JSON by value, keys in any order.
        {"doc=eq.{\"b\":2,\"a\":1}", json({{"a", 1}, {"b", 2}}), true},
        {"doc=neq.{\"a\":1}", json({{"a", 1}}), false},
        // A NULL matches nothing, neq included.
        {"n=neq.7", nullptr, false},
        {"t=neq.x", nullptr, false},
        {"t=in.(NULL)", nullptr, false},
        // A stored value that is not of the column's type matches nothing.
        {"n=neq.7", "seven", false},
    };
    // Every case here must parse. SCOPED_TRACE names the failing case, and ASSERT_TRUE ends the
    // test at the first refusal, since a null filter can't be run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter + " with " + c.value.dump());
        std::string error;
        const auto filter = parse(c.filter, error);
        ASSERT_TRUE(filter) << error;
        EXPECT_EQ(passes(*filter, c.value), c.passes);
    }
}

TEST(RealtimeFilters, RefusedFiltersSayWhy)
{
    // `many` holds 0 to 100, 101 items, and is refused. `hundred` holds 0 to 99, 100 items, and is
    // accepted, so the bound of 100 is inclusive.
    std::string many = "n=in.(";
    for (int i = 0; i <= 100; ++i)
        many += (i ? "," : "") + std::to_string(i);
    many += ")";
    std::string hundred = "n=in.(";
    for (int i = 0; i < 100; ++i)
        hundred += (i ? "," : "") + std::to_string(i);
    hundred += ")";
    struct Case {
        std::string filter;
        std::string error;   // empty: accepted
    };
    // An empty expected error means the filter must parse. The JSON depth cases set 64 levels as
    // accepted, 65 as refused, and 100,000 levels, bare or inside an `in` item, as refused with
    // the same message.
    const std::vector<Case> cases = {
        {"n=like.9", "Error parsing `filter` params: n=like.9"},
        {"n=is.null", "Error parsing `filter` params: n=is.null"},
        {"n=EQ.9", "Error parsing `filter` params: n=EQ.9"},
        {"n=eq9", "Error parsing `filter` params: n=eq9"},
        {"neq.9", "Error parsing `filter` params: neq.9"},
        {"undefined", "Error parsing `filter` params: undefined"},
        {"nope=eq.1", "Error parsing `filter` params: no column nope"},
        {"=eq.1", "Error parsing `filter` params: no column "},
        {"n=eq.x", "Error parsing `filter` params: invalid input syntax for type bigint: \"x\""},
        {"n=gt.1.5", "Error parsing `filter` params: invalid input syntax for type bigint: \"1.5\""},
        {"id=eq.42", "Error parsing `filter` params: invalid input syntax for type uuid: \"42\""},
        {"ts=lt.yesterday", "Error parsing `filter` params: invalid input syntax for type timestamp with time zone: \"yesterday\""},
        {"flag=eq.maybe", "Error parsing `filter` params: invalid input syntax for type boolean: \"maybe\""},
        {"n=in.(1,x)", "Error parsing `filter` params: invalid input syntax for type bigint: \"x\""},
        {"n=in.1,2", "Error parsing `filter` params: `in` filter value must be wrapped by parentheses"},
        {"n=in.(1,2", "Error parsing `filter` params: `in` filter value must be wrapped by parentheses"},
        {"n=in.(1,,2)", "Error parsing `filter` params: malformed `in` list (1,,2)"},
        {"n=in.(1,)", "Error parsing `filter` params: malformed `in` list (1,)"},
        {"t=in.(\"open)", "Error parsing `filter` params: malformed `in` list (\"open)"},
        {"t=in.(\"a\"b)", "Error parsing `filter` params: malformed `in` list (\"a\"b)"},
        {"t=in.(a\"b)", "Error parsing `filter` params: malformed `in` list (a\"b)"},
        {"t=in.({a})", "Error parsing `filter` params: malformed `in` list ({a})"},
        {many, "Error parsing `filter` params: too many values for `in` filter. Maximum 100"},
        {hundred, ""},
        {"doc=lt.{}", "Error parsing `filter` params: the json column doc has no order for lt"},
        {"doc=in.({})", "Error parsing `filter` params: malformed `in` list ({})"},
        {"doc=in.(\"{}\")", ""},
        // A JSON operand is read as any JSON from outside: within the bounds,
        // and answered however far past them it is nested.
        {"doc=eq." + std::string(64, '[') + std::string(64, ']'), ""},
        {"doc=eq." + std::string(65, '[') + std::string(65, ']'), "Error parsing `filter` params: JSON nested deeper than 64 levels"},
        {"doc=neq." + std::string(100'000, '[') + std::string(100'000, ']'), "Error parsing `filter` params: JSON nested deeper than 64 levels"},
        {"doc=in.(\"" + std::string(100'000, '[') + std::string(100'000, ']') + "\")", "Error parsing `filter` params: JSON nested deeper than 64 levels"},
        {"doc=eq.\xEF\xBB\xBF{\"a\":1}", ""},
    };
    // Only the first 80 characters go into the trace, so the 200,000-character filters stay
    // readable.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter.substr(0, 80));
        std::string error;
        const auto filter = parse(c.filter, error);
        // A filter comes back exactly when no error is expected; the message itself is compared
        // only for refusals.
        EXPECT_EQ(filter.has_value(), c.error.empty());
        if (!c.error.empty())
            EXPECT_EQ(error, c.error);
    }
}

TEST(RealtimeFilters, InItemsAreKeptOnceAndNullItemsNotAtAll)
{
    std::string error;
    // Four items: the UUID in upper case, in lower case, quoted without hyphens, and a bare null.
    // The test expects them all to collapse into one lowercase, hyphenated operand, with the null
    // dropped.
    const auto filter = parse("id=in.(6F9619FF-8B86-D011-B42D-00C04FC964FF,6f9619ff-8b86-d011-b42d-00c04fc964ff,null,\"6f9619ff8b86d011b42d00c04fc964ff\")", error);
    ASSERT_TRUE(filter) << error;
    ASSERT_EQ(filter->operands.size(), 1u);
    EXPECT_EQ(std::get<std::string>(filter->operands[0]), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

TEST(RealtimeFilters, AnIndexHandsAValueExactlyTheFiltersItPasses)
{
    // Filters of every operator on one column, each entry its own number.
    const std::vector<std::string> filters = {"n=eq.5", "n=eq.7",  "n=neq.5", "n=neq.9", "n=lt.5",  "n=lt.7",        "n=lte.5",
                                              "n=lte.7", "n=gt.5", "n=gt.-1", "n=gte.5", "n=gte.8", "n=in.(1,5,9)", "n=in.(7)"};
    // Each entry holds the positions of the filters that put an operand there; an `in` filter adds
    // its position to each of its operands' entries.
    FilterIndex<std::set<std::size_t>> index;
    std::vector<ChangeFilter> parsed;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        std::string error;
        auto f = parse(filters[i], error);
        ASSERT_TRUE(f) << error;
        for (const auto &operand : f->operands)
            index.entry(f->op, operand).insert(i);
        parsed.push_back(std::move(*f));
    }
    // The filters each value must reach, once each. For 5 that is eq.5, neq.9 (not neq.5), lt.7,
    // lte.5, lte.7, gt.-1, gte.5 and in.(1,5,9), but not lt.5, gt.5 or gte.8.
    const std::map<std::int64_t, std::set<std::string>> expected = {
        {-1, {"n=neq.5", "n=neq.9", "n=lt.5", "n=lt.7", "n=lte.5", "n=lte.7"}},
        {5, {"n=eq.5", "n=neq.9", "n=lt.7", "n=lte.5", "n=lte.7", "n=gt.-1", "n=gte.5", "n=in.(1,5,9)"}},
        {7, {"n=eq.7", "n=neq.5", "n=neq.9", "n=lte.7", "n=gt.5", "n=gt.-1", "n=gte.5", "n=in.(7)"}},
        {9, {"n=neq.5", "n=gt.5", "n=gt.-1", "n=gte.5", "n=gte.8", "n=in.(1,5,9)"}},
    };
    for (const auto &[value, passing] : expected) {
        SCOPED_TRACE(value);
        // A multiset, so a filter handed to the callback twice shows up as a mismatch instead of
        // being merged.
        std::multiset<std::string> reached;
        index.forEachMatch(SqlValue(value), [&](const std::set<std::size_t> &entries) {
            for (const auto i : entries)
                reached.insert(filters[i]);
        });
        EXPECT_EQ(reached, std::multiset<std::string>(passing.begin(), passing.end()));
    }

    // Taking a filter's entries out leaves the others, and an emptied index is empty.
    for (std::size_t i = 0; i < parsed.size(); ++i)
        if (i != 2)
            for (const auto &operand : parsed[i].operands)
                index.erase(parsed[i].op, operand, [&](std::set<std::size_t> &e) { return e.erase(i), e.empty(); });
    EXPECT_FALSE(index.empty());
    std::vector<std::size_t> left;
    // At 7 the one filter left, neq.5, still passes, so position 2 alone comes back.
    index.forEachMatch(SqlValue(std::int64_t{7}), [&](const std::set<std::size_t> &e) { left.insert(left.end(), e.begin(), e.end()); });
    EXPECT_EQ(left, std::vector<std::size_t>{2});
    // Clearing the last entry and answering true must leave no entries at all.
    index.erase(FilterOp::Neq, SqlValue(std::int64_t{5}), [](std::set<std::size_t> &e) { return e.clear(), true; });
    EXPECT_TRUE(index.empty());
}

// The same filters on a published table, over a socket: a change carries
// the ids of exactly the bindings it passes.
class RealtimeFilterDelivery : public RealtimeTest {
protected:
    void SetUp() override
    {
        // The base setup runs first; the table is created inside its own scope, so the database
        // lock is released before publishTable is called.
        RealtimeTest::SetUp();
        {
            auto lock = backend.server().lockDatabase();
            backend.server().database().exec(
                "CREATE TABLE filter_samples (id uuid PRIMARY KEY, n bigint, r double precision, t text, ts timestamptz, flag boolean, doc jsonb)");
        }
        // Publishes the table for the realtime service, so inserts into it turn into
        // postgres_changes frames.
        backend.server().realtime().publishTable({"filter_samples", "true", false});
    }

    void insert(const std::string &values)
    {
        // Inserts are made under the database lock; `values` is a raw SQL list of row tuples.
        auto lock = backend.server().lockDatabase();
        backend.server().database().exec("INSERT INTO filter_samples (id, n, r, t, ts, flag, doc) VALUES " + values);
    }
};

TEST_F(RealtimeFilterDelivery, AChangeReachesTheBindingsWhoseFiltersItPasses)
{
    // Three ids that differ only in their last digit, stored in lower case.
    const std::string id1 = "6f9619ff-8b86-d011-b42d-00c04fc964f1";
    const std::string id2 = "6f9619ff-8b86-d011-b42d-00c04fc964f2";
    const std::string id3 = "6f9619ff-8b86-d011-b42d-00c04fc964f3";
    // Upper-cases a copy, so the filters name the rows in the other case than the one they are
    // stored in.
    const auto up = [](std::string s) {
        for (auto &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Each filter, and which of the three rows below pass it.
    struct Case {
        std::string filter;
        std::array<bool, 3> rows;
    };
    // Traced against the rows inserted below (n = 9, 10, -3; ts = 10:00Z, 11:00Z, NULL).
    // "ts=eq.2026-01-01T11:00:00+01:00" is 10:00Z, which is row 1 only. "n=lt.10" passes 9 and -3
    // but not 10. A NULL never passes, so "flag=neq.true" passes row 1 alone.
    const std::vector<Case> cases = {
        {"id=eq." + up(id1), {true, false, false}},
        {"id=in.(" + up(id2) + ",00000000-0000-0000-0000-000000000000)", {false, true, false}},
        {"id=neq." + up(id1), {false, true, true}},
        {"n=eq.9", {true, false, false}},
        {"n=neq.9", {false, true, true}},
        {"n=lt.10", {true, false, true}},
        {"n=lte.9", {true, false, true}},
        {"n=gt.9", {false, true, false}},
        {"n=gte.-3", {true, true, true}},
        {"n=in.(10,-3)", {false, true, true}},
        {"r=gt.3", {false, true, false}},
        {"r=eq.10", {false, true, false}},
        {"t=in.(b,\"x,y\")", {true, false, true}},
        {"t=gt.a", {true, false, true}},
        {"ts=eq.2026-01-01T11:00:00+01:00", {true, false, false}},
        {"ts=lt.2026-01-01T12:00:00Z", {true, true, false}},
        {"flag=eq.true", {false, true, false}},
        {"flag=neq.true", {true, false, false}},
        {"doc=eq.{\"a\":1}", {true, false, false}},
    };
    // The first binding has no filter; every insert reaches it, which is how the test gets one
    // frame per row.
    json changes = json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "filter_samples"}}});
    for (const auto &c : cases)
        changes.push_back({{"event", "INSERT"}, {"schema", "public"}, {"table", "filter_samples"}, {"filter", c.filter}});
    auto ws = connect();
    const auto reply = ws->join("realtime:samples", alice.token, changes, "1");
    ASSERT_EQ(reply["payload"]["status"], "ok") << reply.dump();
    // The reply echoes the bindings in join order with their ids; echoed[i + 1] belongs to
    // cases[i].
    const auto echoed = reply["payload"]["response"]["postgres_changes"];
    ASSERT_EQ(echoed.size(), changes.size());
    // The system frame reports whether every filter was accepted; its status must be ok, and the
    // service must then hold one binding per change.
    const auto system = ws->nextOf("realtime:samples", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "ok") << system->dump();
    EXPECT_EQ(backend.server().realtime().bindingCount(), changes.size());

    // Stored as written (another zone, a float), as any writer may.
    insert("('" + id1 + "', 9, 2.5, 'b', '2026-01-01T10:00:00Z', 0, '{\"a\":1}')");
    insert("('" + id2 + "', 10, 10.0, 'B', '2026-01-01T13:00:00+02:00', 1, '{\"a\":2}')");
    insert("('" + id3 + "', -3, NULL, 'x,y', NULL, NULL, NULL)");
    const std::array<std::string, 3> ids = {id1, id2, id3};
    for (std::size_t row = 0; row < ids.size(); ++row) {
        SCOPED_TRACE(ids[row]);
        // The unfiltered binding makes every change one frame.
        const auto change = ws->nextOf("realtime:samples", "postgres_changes");
        ASSERT_TRUE(change);
        // Rows come back in the order they were inserted, so the frame's record must match this
        // row's id.
        EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], ids[row]);
        const json &got = (*change)["payload"]["ids"];
        ASSERT_FALSE(got.empty());
        // The unfiltered binding's id is expected first among the ids.
        EXPECT_EQ(got[0], echoed[0]["id"]);
        // Starts at 1 for the unfiltered binding, then counts each case this row passes, so the
        // size check below also catches ids that should not be there.
        std::size_t passing = 1;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const bool reached = std::find(got.begin(), got.end(), echoed[i + 1]["id"]) != got.end();
            EXPECT_EQ(reached, cases[i].rows[row]) << cases[i].filter;
            passing += cases[i].rows[row];
        }
        EXPECT_EQ(got.size(), passing) << got.dump();
    }
}

TEST_F(RealtimeFilterDelivery, ARefusedFilterLeavesItsBindingOutAndSaysWhy)
{
    // The second filter can't be read as bigint. The join still answers ok, and the refusal comes
    // in a system frame instead.
    const json changes = json::array({
        {{"event", "INSERT"}, {"schema", "public"}, {"table", "filter_samples"}, {"filter", "n=gt.0"}},
        {{"event", "INSERT"}, {"schema", "public"}, {"table", "filter_samples"}, {"filter", "n=gt.zero"}},
    });
    auto ws = connect();
    const auto reply = ws->join("realtime:samples", alice.token, changes, "1");
    ASSERT_EQ(reply["payload"]["status"], "ok") << reply.dump();
    const auto system = ws->nextOf("realtime:samples", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "error");
    EXPECT_EQ((*system)["payload"]["message"], "Error parsing `filter` params: invalid input syntax for type bigint: \"zero\"");
    // Only the valid binding is kept, so the service counts one.
    EXPECT_EQ(backend.server().realtime().bindingCount(), 1u);
    insert("('6f9619ff-8b86-d011-b42d-00c04fc964f1', 1, NULL, NULL, NULL, NULL, NULL)");
    const auto change = ws->nextOf("realtime:samples", "postgres_changes");
    ASSERT_TRUE(change);
    // The inserted row passes n=gt.0, and only the first binding's id may be in the change.
    EXPECT_EQ((*change)["payload"]["ids"], json::array({reply["payload"]["response"]["postgres_changes"][0]["id"]}));
}

// A join whose JSON filter is nested far past the bounds (a 200 KB frame)
// is answered, and the socket and the server go on.
TEST_F(RealtimeFilterDelivery, AJsonFilterNestedFarPastTheBoundIsRefusedAndTheServerGoesOn)
{
    // 100,000 opening and 100,000 closing brackets, a filter of about 200 KB.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const json changes = json::array({
        {{"event", "INSERT"}, {"schema", "public"}, {"table", "filter_samples"}, {"filter", "doc=eq.{\"a\":1}"}},
        {{"event", "INSERT"}, {"schema", "public"}, {"table", "filter_samples"}, {"filter", "doc=eq." + deep}},
    });
    auto ws = connect();
    const auto reply = ws->join("realtime:deep", alice.token, changes, "1");
    // Only the start of the reply is printed on failure, to keep the message short.
    ASSERT_EQ(reply["payload"]["status"], "ok") << reply.dump().substr(0, 300);
    const auto system = ws->nextOf("realtime:deep", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "error");
    EXPECT_EQ((*system)["payload"]["message"], "Error parsing `filter` params: JSON nested deeper than 64 levels");
    // The deep filter is refused with the depth message, leaving the shallow binding as the only
    // one.
    EXPECT_EQ(backend.server().realtime().bindingCount(), 1u);
    insert("('6f9619ff-8b86-d011-b42d-00c04fc964f1', 1, NULL, NULL, NULL, NULL, '{\"a\":1}')");
    const auto change = ws->nextOf("realtime:deep", "postgres_changes");
    ASSERT_TRUE(change);
    // The same socket still delivers: the row with doc {"a":1} reaches the kept binding alone.
    EXPECT_EQ((*change)["payload"]["ids"], json::array({reply["payload"]["response"]["postgres_changes"][0]["id"]}));
    // Another socket is still served.
    auto other = connect();
    // A fresh socket joining with no bindings is answered ok, showing the server still serves
    // other clients.
    EXPECT_EQ(other->join("realtime:other", alice.token, json::array(), "1")["payload"]["status"], "ok");
}

} // namespace
} // namespace velmora::server::testing
