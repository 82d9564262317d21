// Reading tables: filters, logic trees, select lists, order, pagination,
// counts and single-object answers.

#include "test_rest_fixture.h"

#include <limits>
#include <regex>

using namespace velmora::server;
using namespace velmora::server::testing;
using nlohmann::json;

namespace {

class RestReads : public RestFixture {
protected:
    void SetUp() override
    {
        // The base SetUp is called explicitly and first, because a gtest override replaces it
        // rather than running after it.
        RestFixture::SetUp();
        // The created_at values are one hour apart, from 10:00 to 13:00 in rank order, so the time
        // filters and order=created_at.desc can be checked against the rank order.
        addNote(alice, {{"title", "alpha"}, {"rank", 1}, {"score", 1.5}, {"done", true}, {"body", "Hello World"}, {"tags", {"x", "y"}},
                        {"created_at", "2026-01-01T10:00:00Z"}});
        addNote(alice, {{"title", "beta"}, {"rank", 2}, {"done", false}, {"body", "hello there"}, {"created_at", "2026-01-01T11:00:00Z"}});
        // gamma,delta gives no body and no done. It still matches done=is.false below, so the
        // column's default is false, and it is the only row for body=is.null.
        addNote(alice, {{"title", "gamma,delta"}, {"rank", 3}, {"score", 0.5}, {"created_at", "2026-01-01T12:00:00Z"}});
        // The apostrophe and parentheses test value quoting. The body holds a literal % and a
        // literal _, which the escaped like patterns must hit.
        addNote(alice, {{"title", "O'Brien (quoted)"}, {"rank", 4}, {"score", 2.5}, {"done", true}, {"body", "100% sure_"},
                        {"created_at", "2026-01-01T13:00:00Z"}});
        // Bob's row shares rank 1 and the body "Hello World" with alpha. If rows from other users
        // leaked, rank=eq.1 and body=like.*World would show it.
        addNote(bob, {{"title", "bob's note"}, {"rank", 1}, {"body", "Hello World"}});
    }

    // Every answer is forced into rank order so it can be compared with a plain vector. The caller
    // defaults to alice.
    std::vector<std::string> titles(const std::string &query, const Caller &caller = userCaller(alice))
    {
        // The & is only added when there is a query: "rank=eq.2" becomes "rank=eq.2&order=rank",
        // and "" becomes just "order=rank".
        const auto reply = get("notes", query + (query.empty() ? "" : "&") + "order=rank", caller);
        // This is EXPECT rather than ASSERT because gtest's ASSERT macros only compile in
        // functions that return void.
        EXPECT_EQ(reply.status, 200) << query << ": " << reply.raw;
        return column(reply.body, "title");
    }
};

TEST_F(RestReads, FiltersPickTheRightRows)
{
    using V = std::vector<std::string>;
    // The empty query must give exactly alice's four titles, with bob's note absent.
    const V all = {"alpha", "beta", "gamma,delta", "O'Brien (quoted)"};
    // Worked decodings: %22 is a double quote, so in.(alpha,"gamma,delta") keeps the inner comma
    // inside one value. like.100%5C%25* is 100\%% (a literal percent, then * as a wildcard), which
    // matches "100% sure_". *sure%5C_ ends in a literal underscore. H_llo%25 matches "Hello World"
    // but not "hello there", because like is case-sensitive. score=gt.1 leaves out beta, whose
    // score is null.
    const std::vector<std::pair<std::string, V>> cases = {
        {"", all},
        {"rank=eq.2", {"beta"}},
        {"rank=neq.2", {"alpha", "gamma,delta", "O'Brien (quoted)"}},
        {"rank=gt.2", {"gamma,delta", "O'Brien (quoted)"}},
        {"rank=gte.3", {"gamma,delta", "O'Brien (quoted)"}},
        {"rank=lt.2", {"alpha"}},
        {"rank=lte.2", {"alpha", "beta"}},
        {"score=gt.1", {"alpha", "O'Brien (quoted)"}},
        {"title=eq.O'Brien%20(quoted)", {"O'Brien (quoted)"}},
        {"body=eq.hello+there", {"beta"}},
        // like is case-sensitive, ilike is not; * stands for %
        {"body=like.*World", {"alpha"}},
        {"body=like.hello*", {"beta"}},
        {"body=ilike.HELLO*", {"alpha", "beta"}},
        {"body=like.100%5C%25*", {"O'Brien (quoted)"}},
        {"body=like.*sure%5C_", {"O'Brien (quoted)"}},
        {"body=like.H_llo%25", {"alpha"}},
        {"body=is.null", {"gamma,delta"}},
        {"body=not.is.null", {"alpha", "beta", "O'Brien (quoted)"}},
        {"done=is.true", {"alpha", "O'Brien (quoted)"}},
        {"done=is.false", {"beta", "gamma,delta"}},
        {"done=eq.true", {"alpha", "O'Brien (quoted)"}},
        {"score=is.null", {"beta"}},
        {"title=in.(alpha,%22gamma,delta%22)", {"alpha", "gamma,delta"}},
        {"title=in.(%22O'Brien%20(quoted)%22)", {"O'Brien (quoted)"}},
        {"rank=not.in.(1,2)", {"gamma,delta", "O'Brien (quoted)"}},
        {"rank=in.()", {}},
        {"rank=not.eq.1", {"beta", "gamma,delta", "O'Brien (quoted)"}},
        {"or=(rank.eq.1,rank.eq.3)", {"alpha", "gamma,delta"}},
        {"or=(rank.eq.1,and(done.is.false,rank.gt.2))", {"alpha", "gamma,delta"}},
        {"or=(rank.eq.1,rank.eq.2)&or=(done.is.true,rank.eq.3)", {"alpha"}},
        {"not.or=(rank.eq.1,rank.eq.2)", {"gamma,delta", "O'Brien (quoted)"}},
        {"and=(rank.gte.2,rank.lte.3)", {"beta", "gamma,delta"}},
        {"or=(and(rank.gte.2,rank.lte.3),not.and(rank.lt.4,rank.gt.0))", {"beta", "gamma,delta", "O'Brien (quoted)"}},
        {"or=(title.eq.%22gamma,delta%22,title.eq.alpha)", {"alpha", "gamma,delta"}},
        {"or=(title.eq.%22O'Brien%20(quoted)%22)", {"O'Brien (quoted)"}},
        {"or=(title.eq.%22a%5C%22b%22,rank.eq.2)", {"beta"}},
        {"or=(rank.not.eq.1,body.is.null)", {"beta", "gamma,delta", "O'Brien (quoted)"}},
        {"or=(title.in.(alpha,beta),rank.eq.4)", {"alpha", "beta", "O'Brien (quoted)"}},
        {"created_at=gte.2026-01-01T11:00:00Z", {"beta", "gamma,delta", "O'Brien (quoted)"}},
        // the same instant written with another zone
        {"created_at=lt.2026-01-01T13:00:00%2B02:00", {"alpha"}},
        {"created_at=eq.2026-01-01%2012:00:00", {"gamma,delta"}},
        {"rank=gt.1&rank=lt.4&done=is.false", {"beta", "gamma,delta"}},
    };
    // More traces: two or= groups must both hold, so ranks {1,2} together with {done true or rank
    // 3} leave only alpha. A time of 13:00+02:00 is 11:00Z, so lt keeps only alpha at 10:00. A
    // time written with a space and no zone is read as UTC and equals gamma's 12:00Z.
    for (const auto &[query, expected] : cases)
        EXPECT_EQ(titles(query), expected) << query;
}

TEST_F(RestReads, SelectListShapesRowsWithTypesAndAliases)
{
    // The alias t:title renames the key. rank=eq.1 returns only alpha, because bob's rank-1 note
    // is hidden. Tags come back as a JSON array, not as text.
    auto reply = get("notes", "select=t:title,rank,done,score,tags&rank=eq.1", userCaller(alice));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    // Comparing json values ignores key order. The raw-output test further down is the one that
    // checks order.
    EXPECT_EQ(reply.body, json::parse(R"([{"t":"alpha","rank":1,"done":true,"score":1.5,"tags":["x","y"]}])"));
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");

    reply = get("notes", "select=*&rank=eq.2", userCaller(alice));
    ASSERT_EQ(reply.body.size(), 1u);
    const json row = reply.body[0];
    // The width is fixed at nine keys, so adding a column to the notes schema changes this count.
    EXPECT_EQ(row.size(), 9u);
    EXPECT_EQ(row["user_id"], alice);
    EXPECT_TRUE(row["score"].is_null());
    EXPECT_TRUE(row["tags"].is_null());
    EXPECT_EQ(row["done"], false);
    // The stored "…11:00:00Z" comes back with six fractional digits and an explicit +00:00 offset.
    EXPECT_EQ(row["created_at"], "2026-01-01T11:00:00.000000+00:00");
    // The pattern requires a version-4 UUID layout: the thirteenth hex digit is 4, and the
    // seventeenth is one of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    // Spaces around names are tolerated, as clients send "id, name".
    reply = get("notes", "select=title,%20rank&rank=eq.2", userCaller(alice));
    // %20 decodes to a space before rank, which must be trimmed for the column to be found.
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"beta","rank":2}])"));
}

// Trace for score: ascending gives 0.5, 1.5, 2.5 and then null, so nulls come last by default when
// ascending and first when descending. For done.desc,rank.desc, the true rows are O'Brien (4) then
// alpha (1), and the false rows are gamma (3) then beta (2).
TEST_F(RestReads, OrderHonoursDirectionAndNullPlacement)
{
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"order=score.asc", {"gamma,delta", "alpha", "O'Brien (quoted)", "beta"}},
        {"order=score", {"gamma,delta", "alpha", "O'Brien (quoted)", "beta"}},
        {"order=score.desc", {"beta", "O'Brien (quoted)", "alpha", "gamma,delta"}},
        {"order=score.desc.nullslast", {"O'Brien (quoted)", "alpha", "gamma,delta", "beta"}},
        {"order=score.asc.nullsfirst", {"beta", "gamma,delta", "alpha", "O'Brien (quoted)"}},
        {"order=score.nullsfirst", {"beta", "gamma,delta", "alpha", "O'Brien (quoted)"}},
        {"order=done.desc,rank.desc", {"O'Brien (quoted)", "alpha", "gamma,delta", "beta"}},
        {"order=created_at.desc&limit=2", {"O'Brien (quoted)", "gamma,delta"}},
        {"order=rank&limit=2&offset=1", {"beta", "gamma,delta"}},
        {"order=rank&offset=3", {"O'Brien (quoted)"}},
        {"order=rank&limit=0", {}},
    };
    // Each query carries its own order and paging, so get is called directly; titles would append
    // a second order=rank.
    for (const auto &[query, expected] : cases) {
        const auto reply = get("notes", query, userCaller(alice));
        // ASSERT stops the test before column reads titles out of an error body.
        ASSERT_EQ(reply.status, 200) << query << reply.raw;
        EXPECT_EQ(column(reply.body, "title"), expected) << query;
    }
}

// A Range that ends at the largest item number holds more items than a
// count can say: it reads to the end, and a limit still holds.
TEST_F(RestReads, RangeToTheLargestItemNumber)
{
    // The largest int64, 9223372036854775807, is used as the last item number.
    const std::string last = std::to_string(std::numeric_limits<std::int64_t>::max());
    const struct {
        std::string query;
        std::string range;
        std::vector<std::string> titles;
    } cases[] = {
        {"order=rank&limit=2", "0-" + last, {"alpha", "beta"}},
        {"order=rank", "0-" + last, {"alpha", "beta", "gamma,delta", "O'Brien (quoted)"}},
        {"order=rank&limit=1", "items=1-" + last, {"beta"}},
        {"order=rank", last + "-" + last, {}},
    };
    // The third case starts at item 1 and keeps the limit of 1, giving beta. The last case starts
    // past every row and answers 200 with an empty list, because no count was asked for.
    for (const auto &c : cases) {
        const auto reply = get("notes", c.query, userCaller(alice), {{"range", c.range}});
        ASSERT_EQ(reply.status, 200) << c.query << ' ' << c.range << reply.raw;
        EXPECT_EQ(column(reply.body, "title"), c.titles) << c.query << ' ' << c.range;
    }
}

TEST_F(RestReads, ContentRangeCountsAndRanges)
{
    // Without a count preference, the total is written as *.
    auto reply = get("notes", "order=rank&limit=2&offset=1", userCaller(alice));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Range"), "1-2/*");

    reply = get("notes", "order=rank&limit=2", userCaller(alice), {{"prefer", "count=exact"}});
    // Two rows out of an exact total of four makes a partial answer, 206. The fourth case below
    // returns every row and answers 200.
    EXPECT_EQ(reply.status, 206);   // a part of the 4 visible rows
    EXPECT_EQ(reply.header("Content-Range"), "0-1/4");

    reply = get("notes", "order=rank", userCaller(alice), {{"prefer", "count=exact"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Range"), "0-3/4");

    reply = get("notes", "rank=gt.100", userCaller(alice), {{"prefer", "count=exact"}});
    EXPECT_EQ(reply.status, 200);
    // When no rows match, the range part is * and the total is 0.
    EXPECT_EQ(reply.header("Content-Range"), "*/0");
    EXPECT_EQ(reply.body, json::array());

    // A Range header of 1-2 selects the same rows as offset=1&limit=2.
    reply = get("notes", "order=rank", userCaller(alice), {{"range", "1-2"}, {"range-unit", "items"}});
    EXPECT_EQ(column(reply.body, "title"), (std::vector<std::string>{"beta", "gamma,delta"}));
    EXPECT_EQ(reply.header("Content-Range"), "1-2/*");

    reply = get("notes", "order=rank&offset=10", userCaller(alice), {{"prefer", "count=exact"}});
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.body["code"], "PGRST103");

    reply = get("notes", "order=rank&offset=4", userCaller(alice), {{"prefer", "count=exact"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Range"), "*/4");

    // The single-object Accept works the same way for HEAD: one row gives 200 and three rows give
    // 406, and neither answer has a body.
    reply = call("HEAD", "notes", "rank=eq.1", userCaller(alice), {}, {{"accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.raw.empty());
    reply = call("HEAD", "notes", "rank=gt.1", userCaller(alice), {}, {{"accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(reply.status, 406);
    EXPECT_TRUE(reply.raw.empty());

    // HEAD keeps the Content-Range header with the exact count even though no rows are sent.
    reply = call("HEAD", "notes", "order=rank", userCaller(alice), {}, {{"prefer", "count=exact"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_EQ(reply.header("Content-Range"), "0-3/4");
}

TEST_F(RestReads, RowsAreWrittenCompactWithKeysInOrderAndTheLastOfARepeatedKey)
{
    // This title carries a quote, a backslash, a tab, a newline and a non-ASCII check mark, to
    // test how the raw output is escaped.
    addNote(alice, {{"title", "quote \" backslash \\ tab \t line\n ✓"}, {"rank", 7}, {"score", 0.1}});
    const std::map<std::string, std::string> single = {{"accept", "application/vnd.pgrst.object+json"}};
    // raw is the exact expected bytes. The keys come out sorted ("done" before "t") whatever the
    // select order. With a repeated alias, the later column (body) wins, and select=title,title
    // yields a single key.
    struct Case {
        std::string query;
        std::map<std::string, std::string> headers;
        std::string raw;
    } cases[] = {
        {"select=t:title,rank,done,score,tags&rank=eq.1", {}, R"j([{"done":true,"rank":1,"score":1.5,"t":"alpha","tags":["x","y"]}])j"},
        {"select=rank,a:title,a:body&rank=eq.2", {}, R"j([{"a":"hello there","rank":2}])j"},
        {"select=title,title&rank=eq.2", {}, R"j([{"title":"beta"}])j"},
        {"select=title&rank=gt.2&rank=lt.5&order=rank", {}, R"j([{"title":"gamma,delta"},{"title":"O'Brien (quoted)"}])j"},
        {"select=title&rank=eq.99", {}, "[]"},
        {"select=title,rank&rank=eq.1", single, R"j({"rank":1,"title":"alpha"})j"},
        {"select=title,score,body&rank=eq.7", {}, R"j([{"body":null,"score":0.1,"title":"quote \" backslash \\ tab \t line\n ✓"}])j"},
    };
    for (const auto &c : cases) {
        const auto reply = get("notes", c.query, userCaller(alice), c.headers);
        EXPECT_EQ(reply.status, 200) << c.query;
        // The bytes are compared rather than the parsed json, so whitespace, key order and
        // escaping all count.
        EXPECT_EQ(reply.raw, c.raw) << c.query;
    }
    // Whole rows too: the compact form with keys in order.
    const auto all = get("notes", "select=*&order=rank", userCaller(alice));
    // There are five rows: alice's four seeded notes plus the rank-7 note added above.
    ASSERT_EQ(all.body.size(), 5u);
    // nlohmann's default dump() is compact and writes object keys in sorted order, so an equal
    // string proves the raw rows are in that same form.
    EXPECT_EQ(all.raw, all.body.dump());
}

TEST_F(RestReads, SingleObjectAnswersOneRowOr406)
{
    const std::map<std::string, std::string> single = {{"accept", "application/vnd.pgrst.object+json"}};
    // When exactly one row matches, the answer is a bare object instead of a one-element array.
    auto reply = get("notes", "select=title&rank=eq.1", userCaller(alice), single);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json::parse(R"({"title":"alpha"})"));
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.pgrst.object+json; charset=utf-8");

    // Three rows and zero rows are both refused, and the row count is echoed in details.
    for (const auto &[query, rows] : std::vector<std::pair<std::string, int>>{{"rank=gt.1", 3}, {"rank=eq.99", 0}}) {
        reply = get("notes", query, userCaller(alice), single);
        EXPECT_EQ(reply.status, 406) << query;
        EXPECT_EQ(reply.body, json({{"code", "PGRST116"},
                                    {"details", "The result contains " + std::to_string(rows) + " rows"},
                                    {"hint", nullptr},
                                    {"message", "Cannot coerce the result to a single JSON object"}}));
        // The error body is sent as plain application/json, even though the object type was
        // requested.
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    }
}

TEST_F(RestReads, UnicodeAndLongValuesAreMatchedExactly)
{
    addNote(alice, {{"title", "日本語 ✓ naïve"}, {"rank", 9}});
    // The query is the percent-encoded UTF-8 of the title, and it must match byte for byte.
    EXPECT_EQ(titles("title=eq.%E6%97%A5%E6%9C%AC%E8%AA%9E%20%E2%9C%93%20na%C3%AFve"), (std::vector<std::string>{"日本語 ✓ naïve"}));
    // '_' matches one character, not one byte
    EXPECT_EQ(titles("title=like.___%20%E2%9C%93*"), (std::vector<std::string>{"日本語 ✓ naïve"}));
    // A 100000-character value matches nothing, but titles still requires a 200 answer.
    EXPECT_EQ(titles("title=eq." + std::string(100000, 'a')), std::vector<std::string>{});
    // dots inside values need no quoting: only the first two dots of an item separate
    addNote(alice, {{"title", "a.b@x.test"}, {"rank", 10}});
    EXPECT_EQ(titles("or=(title.eq.a.b@x.test,rank.eq.99)"), (std::vector<std::string>{"a.b@x.test"}));
    EXPECT_EQ(titles("title=eq.a.b@x.test"), (std::vector<std::string>{"a.b@x.test"}));
}

} // namespace
