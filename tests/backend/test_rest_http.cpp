// The REST engine behind the real server, over real sockets: tokens decide
// the caller, headers and bodies arrive as the official clients send them.

#include "backend_fixture.h"

#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using nlohmann::json;

namespace {

// Starts the full backend, adds a table and two RPCs to its REST engine, then creates two accounts
// whose tokens are the only way tests name a caller.
class RestOverHttp : public ::testing::Test {
protected:
    BackendFixture backend;
    std::string aliceToken, aliceId, bobToken, bobId;

    void SetUp() override
    {
        backend.start();
        {
            // The lock lasts until the closing brace, covering the table creation and all three
            // registrations.
            auto lock = backend.server().lockDatabase();
            backend.server().database().exec(
                "CREATE TABLE http_notes (id uuid PRIMARY KEY DEFAULT (gen_random_uuid()), user_id uuid NOT NULL, title text NOT NULL,"
                " pinned boolean, UNIQUE (user_id, title))");
            RowRule rule;
            rule.select = rule.insert = rule.update = rule.remove = "user_id = :uid";
            backend.server().rest().registerTable({"http_notes", rule, {"user_id"}});
            // Counts the caller's own rows; a caller with no user id binds "", which matches no
            // row.
            backend.server().rest().registerRpc("http_count", [](SQLite::Database &db, const Caller &caller, const json &) -> json {
                SQLite::Statement query(db, "SELECT count(*) FROM http_notes WHERE user_id = ?");
                query.bind(1, caller.userId.value_or(""));
                query.executeStep();
                return query.getColumn(0).getInt64();
            });
            // This RPC answers rpcVoid, which the error test expects to reach the wire as a 204
            // with no body and no content type.
            backend.server().rest().registerRpc("http_void", [](SQLite::Database &, const Caller &, const json &) { return rpcVoid(); });
        }
        const auto alice = backend.newAccount("alice");
        aliceToken = alice.token;
        aliceId = alice.id;
        const auto bob = backend.newAccount("bob");
        bobToken = bob.token;
        bobId = bob.id;
    }

    // The token's headers come first and the extras are appended after them. An empty token is how
    // the tests call as a signed-out client.
    Headers as(const std::string &token, Headers extra = {}) const
    {
        Headers headers = backend.headers(token);
        headers.insert(headers.end(), extra.begin(), extra.end());
        return headers;
    }
};

TEST_F(RestOverHttp, RowsFollowTheTokenNotTheBody)
{
    auto http = backend.http();
    // The first row names bob as owner, but the answer shows both rows owned by alice. Its title
    // holds a comma and a space, which the in filter below must keep inside quotes.
    auto r = http.request("POST", "/rest/v1/http_notes?select=title,user_id", R"([{"title":"a, b","user_id":")" + bobId + R"("},{"title":"c"}])",
                          as(aliceToken, {{"Content-Type", "application/json"}, {"Prefer", "return=representation"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json(), json::parse(R"([{"title":"a, b","user_id":")" + aliceId + R"("},{"title":"c","user_id":")" + aliceId + R"("}])"));
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

    r = http.get("/rest/v1/http_notes?select=title&title=in.(%22a,%20b%22,zzz)&order=title.desc", as(aliceToken));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json::parse(R"([{"title":"a, b"}])"));
    EXPECT_EQ(r.header("content-range"), "0-0/*");

    // bob sees and removes nothing of alice's
    EXPECT_EQ(http.get("/rest/v1/http_notes", as(bobToken)).json(), json::array());
    // With return=representation, bob's unfiltered DELETE answers 200 with an empty array, which
    // shows that no row was his to remove.
    r = http.request("DELETE", "/rest/v1/http_notes", {}, as(bobToken, {{"Prefer", "return=representation"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json::array());
    // signed out (the anon key as bearer): nothing visible, nothing writable
    EXPECT_EQ(http.get("/rest/v1/http_notes", as({})).json(), json::array());
    // A signed-out insert is refused with 401 and 42501, even though it names an existing owner.
    r = http.postJson("/rest/v1/http_notes", {{"title", "anon"}, {"user_id", aliceId}}, as({}));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["code"], "42501");

    // two Prefer headers, as postgrest-js sends them, written out by hand
    const std::string body = R"({"title":"raw"})";
    // The request is written by hand so the two Prefer headers arrive as separate lines; both must
    // take effect, and the reply must end with the echoed row.
    const std::string answer = http.raw("POST /rest/v1/http_notes?select=title HTTP/1.1\r\nHost: " + http.host() + "\r\napikey: " + backend.anonKey()
                                        + "\r\nAuthorization: Bearer " + aliceToken
                                        + "\r\nContent-Type: application/json\r\nPrefer: resolution=merge-duplicates\r\nPrefer: return=representation"
                                          "\r\nConnection: close\r\nContent-Length: "
                                        + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
    EXPECT_TRUE(answer.ends_with(R"([{"title":"raw"}])")) << answer;
    // alice now owns three rows ("a, b", "c" and "raw"), so the RPC answers the bare JSON number
    // 3.
    r = http.postJson("/rest/v1/rpc/http_count", json::object(), as(aliceToken));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "3");
}

TEST_F(RestOverHttp, ErrorsKeepThePlatformShapeOnTheWire)
{
    auto http = backend.http();
    // Without a Prefer header, a successful insert answers 201 with an empty body.
    auto r = http.request("POST", "/rest/v1/http_notes", R"({"title":"dup"})", as(aliceToken, {{"Content-Type", "application/json"}}));
    ASSERT_EQ(r.status, 201);
    EXPECT_TRUE(r.body.empty());

    // Repeating a title for the same owner breaks UNIQUE (user_id, title) and must answer 409 with
    // 23505 and a details text.
    r = http.request("POST", "/rest/v1/http_notes", R"({"title":"dup"})", as(aliceToken, {{"Content-Type", "application/json"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["code"], "23505");
    EXPECT_NE(r.json()["details"].get<std::string>().find("already exists"), std::string::npos);

    // Asking for a single object when no row matches must answer 406 rather than an empty array.
    r = http.get("/rest/v1/http_notes?title=eq.nothing", as(aliceToken, {{"Accept", "application/vnd.pgrst.object+json"}}));
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.json()["code"], "PGRST116");

    r = http.get("/rest/v1/http_notes?or=(title.eq.a", as(aliceToken));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["code"], "PGRST100");

    r = http.get("/rest/v1/no_such_table", as(aliceToken));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["code"], "PGRST205");

    r = http.postJson("/rest/v1/rpc/http_void", json::object(), as(aliceToken));
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("content-type"), "");

    r = http.postJson("/rest/v1/rpc/missing_fn", {{"p_x", 1}}, as(aliceToken));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["code"], "PGRST202");

    // a token signed with another secret is no caller at all
    std::string forged = aliceToken;
    // Changing the last character alters the signature part: 'A' becomes 'B' and anything else
    // becomes 'A'.
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    r = http.get("/rest/v1/http_notes", as(forged));
    EXPECT_EQ(r.status, 401);
    // The valid token still works afterwards, and only the first "dup" row exists, so none of the
    // refused requests wrote anything.
    EXPECT_EQ(http.get("/rest/v1/http_notes?select=title", as(aliceToken)).json(), json::parse(R"([{"title":"dup"}])"));
}

} // namespace
