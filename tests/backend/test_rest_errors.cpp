// Bad requests: the platform's error bodies and statuses, and nothing changed.
// Includes a fuzz-style table of hostile filter strings.

#include "test_rest_fixture.h"

#include "rest/query_parser.h"

using namespace velmora::server;
using namespace velmora::server::testing;
using nlohmann::json;

namespace {

// `item` `count` times, separated by `separator`.
std::string listOf(const std::string &item, std::size_t count, const std::string &separator = ",")
{
    // The separator goes before every item but the first, so listOf("a", 3) yields "a,a,a" and a
    // count of 0 yields an empty string.
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? separator : "") + item;
    return text;
}

// Seeds notes for two owners before every test, so each "nothing changed" snapshot compares a
// table with rows that a wrong request could touch, including rows the caller cannot see.
class RestErrors : public RestFixture {
protected:
    void SetUp() override
    {
        RestFixture::SetUp();
        // Alice's two notes have ranks 1 and 2; the bound check at the end of
        // EachBadRequestGetsItsStatusAndCode depends on these exact titles and ranks.
        addNote(alice, {{"title", "keep"}, {"rank", 1}, {"body", "x"}});
        addNote(alice, {{"title", "also keep"}, {"rank", 2}});
        addNote(bob, {{"title", "bob keeps"}, {"rank", 1}});
    }

    // Asserting a size of 4 means the body has exactly code, details, hint and message and nothing
    // more. The type of hint is not checked. A failed ASSERT returns only from this helper, so the
    // caller's own checks still run.
    static void expectErrorBody(const Reply &reply, const std::string &context)
    {
        ASSERT_TRUE(reply.body.is_object()) << context << ": " << reply.raw;
        EXPECT_EQ(reply.body.size(), 4u) << context;
        for (const char *key : {"code", "details", "hint", "message"})
            EXPECT_TRUE(reply.body.contains(key)) << context << " lacks " << key;
        EXPECT_TRUE(reply.body["code"].is_string() && !reply.body["code"].get<std::string>().empty()) << context;
        EXPECT_TRUE(reply.body["message"].is_string()) << context;
        EXPECT_TRUE(reply.body["details"].is_string() || reply.body["details"].is_null()) << context;
        // Error answers must carry the same JSON content type as successful reads.
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << context;
    }
};

TEST_F(RestErrors, EachBadRequestGetsItsStatusAndCode)
{
    // method, path, query and body describe the request; status and code are required, and message
    // is compared only when it is given.
    struct Case {
        std::string method, path, query, body;
        int status;
        std::string code;
        std::string message;   // empty: not checked
    };
    // Rows run from unknown tables and columns, through bodies that are not one JSON object and
    // values that do not fit the column type, to malformed operators, an unsupported method and,
    // last, lists over the size bounds. The same out-of-range number is pinned to 22003 when it
    // arrives in a JSON body and to 22P02 when it arrives in a query filter. In the stars row,
    // notes has nine columns, so half the bound in stars already expands past the bound. In the
    // last row, nested conditions inside and() must count toward the filter bound for it to be
    // refused.
    const std::vector<Case> cases = {
        {"GET", "nope", "", "", 404, "PGRST205", "Could not find the table 'public.nope' in the schema cache"},
        {"POST", "nope", "", "{}", 404, "PGRST205", ""},
        {"GET", "notes", "nope=eq.1", "", 400, "42703", "column notes.nope does not exist"},
        {"GET", "notes", "select=title,nope", "", 400, "42703", "column notes.nope does not exist"},
        {"GET", "notes", "order=nope.desc", "", 400, "42703", ""},
        {"GET", "notes", "or=(title.eq.a,nope.eq.b)", "", 400, "42703", ""},
        {"PATCH", "notes", "nope=eq.1", R"({"body":"z"})", 400, "42703", ""},
        {"POST", "notes", "", R"({"title":"t","nope":1})", 400, "PGRST204", "Could not find the 'nope' column of 'notes' in the schema cache"},
        {"PATCH", "notes", "rank=eq.1", R"({"nope":1})", 400, "PGRST204", ""},
        {"POST", "notes", "select=nope", R"({"title":"t"})", 400, "42703", ""},
        {"POST", "notes", "", R"({"title":)", 400, "PGRST102", "Empty or invalid json"},
        {"POST", "notes", "", "", 400, "PGRST102", ""},
        {"POST", "notes", "", "[1,2]", 400, "PGRST102", ""},
        {"POST", "notes", "", "\"text\"", 400, "PGRST102", ""},
        {"PATCH", "notes", "", "[{\"body\":\"x\"}]", 400, "PGRST102", ""},
        {"POST", "notes", "", "{\"title\":\"\xff\xfe\"}", 400, "PGRST102", ""},
        {"GET", "notes", "rank=eq.abc", "", 400, "22P02", "invalid input syntax for type bigint: \"abc\""},
        {"GET", "notes", "id=eq.not-a-uuid", "", 400, "22P02", "invalid input syntax for type uuid: \"not-a-uuid\""},
        {"GET", "notes", "created_at=gt.yesterday", "", 400, "22007", ""},
        {"GET", "notes", "done=eq.maybe", "", 400, "22P02", ""},
        {"POST", "notes", "", R"({"title":"t","rank":1.5})", 400, "22P02", ""},
        {"POST", "notes", "", R"({"title":"t","done":"perhaps"})", 400, "22P02", ""},
        {"POST", "notes", "", R"({"title":"t","rank":18446744073709551615})", 400, "22003", ""},
        {"GET", "notes", "rank=eq.18446744073709551615", "", 400, "22P02", ""},
        {"POST", "notes", "", R"({"title":"t","created_at":"2026-02-30T00:00:00Z"})", 400, "22007", ""},
        {"POST", "notes", "", R"({"title":"t","id":"123"})", 400, "22P02", ""},
        {"GET", "notes", "rank=is.true", "", 400, "42804", ""},
        {"GET", "notes", "rank=eq", "", 400, "PGRST100", ""},
        {"GET", "notes", "limit=ten", "", 400, "PGRST100", "failed to parse limit (ten)"},
        {"PUT", "notes", "", "{}", 405, "PGRST117", "Unsupported HTTP method: PUT"},
        // Lists longer than the bound are refused before any SQL is built.
        {"GET", "notes", "select=" + listOf("title", kMaxSelectColumns + 1), "", 400, "PGRST100", ""},
        {"GET", "notes", "select=" + listOf("title", 2001), "", 400, "PGRST100", ""},
        {"GET", "notes", "select=" + listOf("*", kMaxSelectColumns / 2), "", 400, "PGRST100", ""},   // each "*" is every column
        {"GET", "notes", "select=" + listOf("t:title", kMaxSelectColumns) + ",id", "", 400, "PGRST100", ""},
        {"GET", "notes", "order=" + listOf("rank.desc", kMaxOrderTerms + 1), "", 400, "PGRST100", ""},
        {"GET", "notes", "order=" + listOf("title", 2001), "", 400, "PGRST100", ""},
        {"POST", "notes", "select=" + listOf("*", 2001), R"({"title":"t"})", 400, "PGRST100", ""},
        {"PATCH", "notes", "order=" + listOf("rank", 2001) + "&limit=1", R"({"body":"z"})", 400, "PGRST100", ""},
        {"DELETE", "notes", "select=" + listOf("id", 2001), "", 400, "PGRST100", ""},
        {"GET", "notes", listOf("rank=gt.0", kMaxFilterConditions + 1, "&"), "", 400, "PGRST100", ""},
        {"GET", "notes", "or=(" + listOf("rank.eq.1", 2500) + ")", "", 400, "PGRST100", ""},
        {"PATCH", "notes", "title=neq.x&or=(" + listOf("and(rank.gt.0,rank.lt.9)", kMaxFilterConditions / 2) + ")", R"({"body":"z"})", 400, "PGRST100", ""},
    };
    // Each case takes its own before and after snapshots of notes, so a request that wrote
    // anything before being refused fails here, even when its status and code are right.
    for (const auto &c : cases) {
        // The bound cases hold thousands of characters, so the context that is printed is cut to
        // 200.
        const std::string context = (c.method + " " + c.path + "?" + c.query + " " + c.body).substr(0, 200);
        const std::string before = snapshot("notes");
        // Every case runs as alice, so her row rule applies; unknown tables and methods must still
        // answer with the full error body.
        const Reply reply = call(c.method, c.path, c.query, userCaller(alice), c.body);
        EXPECT_EQ(reply.status, c.status) << context << ": " << reply.raw;
        expectErrorBody(reply, context);
        EXPECT_EQ(reply.body["code"], c.code) << context;
        if (!c.message.empty())
            EXPECT_EQ(reply.body["message"], c.message) << context;
        EXPECT_EQ(snapshot("notes"), before) << context;
    }

    // At the bounds the lists are read.
    const Reply wide = call("GET", "notes",
                            "select=" + listOf("title", kMaxSelectColumns) + "&order=" + listOf("rank.desc", kMaxOrderTerms) + "&or=("
                                + listOf("rank.gt.0", kMaxFilterConditions / 2) + ")&" + listOf("rank=lt.9", kMaxFilterConditions / 2, "&"),
                            userCaller(alice), "");
    // Each list sits exactly at its bound here: select columns, order terms, and the filter total,
    // which is split between half inside or=() and half as separate rank=lt.9 parameters. Alice's
    // two rows come back and bob's stays hidden. Both ranks fall in 0..9, and rank.desc puts rank
    // 2 ("also keep") first. Repeating title in select still yields a single key per row.
    EXPECT_EQ(wide.status, 200) << wide.raw;
    ASSERT_TRUE(wide.body.is_array()) << wide.raw;
    EXPECT_EQ(wide.body.size(), 2u);
    EXPECT_EQ(wide.body[0], json({{"title", "also keep"}}));
}

TEST_F(RestErrors, OversizedBodyIsRefusedBeforeAnythingIsWritten)
{
    // The 1024-byte limit is well below the roughly 2000-byte body, so the body size alone decides
    // the 413.
    engine->setMaxBodyBytes(1024);
    const std::string before = snapshot("notes");
    const json big = {{"title", "big"}, {"body", std::string(2000, 'x')}};
    const Reply reply = call("POST", "notes", "", userCaller(alice), big.dump());
    EXPECT_EQ(reply.status, 413);
    expectErrorBody(reply, "oversized");
    EXPECT_EQ(snapshot("notes"), before);
    // A small body after the refusal still gets 201, so only the oversized request was refused and
    // the engine keeps serving.
    EXPECT_EQ(call("POST", "notes", "", userCaller(alice), R"({"title":"small"})").status, 201);
}

// Hostile filter strings: each must be refused with an error answer, for
// reads and for writes, and leave the tables as they were.
TEST_F(RestErrors, HostileFilterStringsAreRefusedAndChangeNothing)
{
    // The strings cover unbalanced or empty parentheses, unknown operators and modifiers, SQL text
    // after a value, broken percent escapes, NUL bytes, qualified or quoted column names,
    // malformed order, limit and offset, and select syntax the parser does not accept.
    std::vector<std::string> hostile = {
        "or=(rank.eq.1",
        "or=rank.eq.1",
        "or=()",
        "or=(rank.eq.1))",
        "or=(and(rank.eq.1)",
        "or=(rank.eq.1,,rank.eq.2)",
        "or=(rank.eq.1;DELETE FROM notes)",
        "or=(rank)",
        "or=(rank.eq)",
        "or=(rank.drop.1)",
        "or=(not.rank.eq.1)",
        "or=(title.eq.%22unterminated)",
        "or=(title.eq.a%22b)",
        "or=(title.eq.(x))",
        "or=(%22rank%22.eq.1)",
        "or=(rank.eq.1)%20OR%201=1",
        "and=(rank.in.(1,2)",
        "rank=foo.1",
        "rank=not.foo.1",
        "rank=in.(1,2",
        "rank=in.1,2",
        "title=in.(%22abc)",
        "title=in.(a)b",
        "rank=is.maybe",
        "rank=is.null;DROP%20TABLE%20notes",
        "rank=eq.1%20OR%201=1",
        "id=eq.x'%20OR%20'1'='1",
        "user_id=eq.%00",
        "created_at=eq.2026-01-01'--",
        "notes.rank=eq.1",
        "not.rank=eq.1",
        "%22rank%22=eq.1",
        "rank;DROP%20TABLE%20notes=eq.1",
        "rank%00=eq.1",
        "%zz=1",
        "title=eq.%",
        "title=eq.%4",
        "order=rank.sideways",
        "order=rank;DROP%20TABLE%20notes",
        "order=rank.asc.desc",
        "order=(select%201)",
        "limit=-1",
        "limit=1;DELETE",
        "offset=1e3",
        "limit=99999999999999999999999",
        "select=title;DROP%20TABLE%20notes",
        "select=title)",
        "select=*,(",
        "select=other(*)",
        "select=title::text",
        "select=tags->>k",
        "select=a:b:c",
        "on_conflict=title;x",
        "select=" + std::string(200, 'x'),
        "%E6%97%A5=eq.1",
        "title=eq.a&rank=eq.1'",
    };
    // deep nesting and very many values
    std::string deep = "or=(";
    // Forty nested and( groups around a single condition must be refused, even though the whole
    // filter holds only one condition.
    for (int i = 0; i < 40; ++i)
        deep += "and(";
    deep += "rank.eq.1";
    for (int i = 0; i < 40; ++i)
        deep += ")";
    hostile.push_back(deep + ")");
    // The in list holds 20001 values: 0 through 19999, then a closing 0.
    std::string many = "rank=in.(";
    for (int i = 0; i < 20000; ++i)
        many += std::to_string(i) + ",";
    hostile.push_back(many + "0)");

    // pairs gets no rows in SetUp; it is compared once, after every query, to show a hostile notes
    // query touched no other table.
    const std::string notes = snapshot("notes");
    const std::string pairs = snapshot("pairs");
    for (const auto &query : hostile) {
        // Every query is tried as a read, an update and a delete. PATCH carries a body, so a
        // filter that was dropped instead of refused would overwrite alice's notes.
        for (const char *method : {"GET", "PATCH", "DELETE"}) {
            const Reply reply = call(method, "notes", query, userCaller(alice), std::string(method) == "PATCH" ? R"({"body":"pwned"})" : "");
            // Only a client error passes: success and any status of 500 or above both fail.
            // Queries and replies are cut so a 20000-value list does not flood the log.
            EXPECT_GE(reply.status, 400) << method << " " << query.substr(0, 80) << ": " << reply.raw.substr(0, 200);
            EXPECT_LT(reply.status, 500) << method << " " << query.substr(0, 80) << ": " << reply.raw.substr(0, 200);
            expectErrorBody(reply, std::string(method) + " " + query.substr(0, 80));
        }
        // notes is compared after all three methods have run for one query, so a failure names the
        // query that changed it.
        EXPECT_EQ(snapshot("notes"), notes) << query.substr(0, 80);
    }
    EXPECT_EQ(snapshot("pairs"), pairs);
}

// Values that look like SQL are only ever values: well-formed filters with
// them match nothing and change nothing.
TEST_F(RestErrors, SqlLookingValuesAreOnlyValues)
{
    const std::vector<std::string> values = {
        "'; DROP TABLE notes; --",
        "\" OR 1=1 --",
        "keep' OR '1'='1",
        "%' OR '%'='",
        "\\",
        "1); DELETE FROM notes; --",
        ") OR (1=1",
        "keep\x01",
        "\xf0\x9f\x92\xa5 \xe2\x80\xae reversed",
    };
    const std::string before = snapshot("notes");
    for (const auto &value : values) {
        // Every byte is escaped, not only special ones, as % and two uppercase hex digits; the
        // 4-byte buffer holds those three characters and the terminating NUL. A single quote
        // (0x27) becomes "%27".
        std::string encoded;
        for (unsigned char c : value) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            encoded += buffer;
        }
        // The quoted form wraps the value in encoded double quotes and puts an encoded backslash
        // before each double quote or backslash, so "\" becomes "%22%5C%5C%22". This is the form
        // used inside in() and or() lists.
        std::string quoted = "%22";
        for (unsigned char c : value) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            if (c == '"' || c == '\\')
                quoted += "%5C";
            quoted += buffer;
        }
        quoted += "%22";
        // None of the seeded titles equals or contains these values, so each form must give an
        // empty array. Any row returned would mean the value changed the query instead of being
        // compared as text.
        for (const std::string &query : {"title=eq." + encoded, "title=like." + encoded, "title=in.(" + quoted + ")",
                                         "or=(title.eq." + quoted + ",title.ilike." + quoted + ")"}) {
            auto reply = get("notes", query, userCaller(alice));
            EXPECT_EQ(reply.status, 200) << query << ": " << reply.raw;
            EXPECT_EQ(reply.body, json::array()) << query;
            // The same filter as a DELETE answers 204; the snapshot at the end shows that it
            // removed nothing.
            reply = call("DELETE", "notes", query, userCaller(alice));
            EXPECT_EQ(reply.status, 204) << query << ": " << reply.raw;
        }
        // and stored as given
        auto reply = call("POST", "notes", "select=title", userCaller(carol), json({{"title", value}}).dump(), {{"prefer", "return=representation"}});
        // A stored value must come back byte for byte, and the fully escaped eq filter must find
        // exactly that row again.
        if (reply.status == 201) {
            EXPECT_EQ(reply.body[0]["title"], value);
            EXPECT_EQ(get("notes", "select=title&title=eq." + encoded, userCaller(carol)).body.size(), 1u) << value;
        } else {
            // text that is not UTF-8 cannot be JSON
            EXPECT_EQ(reply.status, 400);
        }
    }
    // Carol's unfiltered DELETE is limited by her row rule to her own inserts, which brings notes
    // back to the snapshot taken before the loop.
    call("DELETE", "notes", "", userCaller(carol));
    EXPECT_EQ(snapshot("notes"), before);
}

} // namespace
