// RPCs: named parameters, the caller's identity, scalar / object / list /
// void answers, failures and their rollback, unknown functions.

#include "test_rest_fixture.h"

#include <SQLiteCpp/Statement.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using nlohmann::json;

namespace {

// Handlers are registered by name before each test. Each handler receives the database, the caller
// and the parsed parameters, and what it returns sets the shape of the answer.
class RestRpc : public RestFixture {
protected:
    void SetUp() override
    {
        RestFixture::SetUp();
        // p.at throws when a key is absent, and FailuresAnswerTheErrorBodyAndUndoTheirWrites
        // expects that to come out as a 400, not a 500.
        engine->registerRpc("add", [](SQLite::Database &, const Caller &, const json &p) { return p.at("a").get<int>() + p.at("b").get<int>(); });
        engine->registerRpc("whoami", [](SQLite::Database &, const Caller &caller, const json &) {
            // An empty userId becomes JSON null, so a signed-out caller reads
            // {"id":null,"role":"anon"}.
            return json{{"id", caller.userId ? json(*caller.userId) : json(nullptr)}, {"role", caller.role}};
        });
        // The handler filters by the caller's id itself. A caller without an id binds the empty
        // string.
        engine->registerRpc("my_titles", [](SQLite::Database &db, const Caller &caller, const json &) {
            SQLite::Statement query(db, "SELECT title FROM notes WHERE user_id = ? ORDER BY title");
            query.bind(1, caller.userId.value_or(""));
            json out = json::array();
            while (query.executeStep())
                out.push_back({{"title", query.getColumn(0).getString()}});
            return out;
        });
        // *caller.userId is dereferenced, so only signed-in callers are used here. rpcVoid yields
        // a 204 with no body and no Content-Type, unlike the json null returned by nothing.
        engine->registerRpc("touch", [](SQLite::Database &db, const Caller &caller, const json &p) {
            SQLite::Statement insert(db, "INSERT INTO notes(id, user_id, title, created_at) VALUES (gen_random_uuid(), ?, ?, now())");
            insert.bind(1, *caller.userId);
            insert.bind(2, p.at("title").get<std::string>());
            insert.exec();
            return rpcVoid();
        });
        engine->registerRpc("nothing", [](SQLite::Database &, const Caller &, const json &) { return json(nullptr); });
        engine->registerRpc("echo", [](SQLite::Database &, const Caller &, const json &p) { return p; });
        // The row is inserted before the throw. The test later finds no rows, so the insert is
        // undone. The RestFailure arguments map to status, code, message, details and hint, in
        // that order.
        engine->registerRpc("refuse_after_write", [](SQLite::Database &db, const Caller &caller, const json &) -> json {
            SQLite::Statement insert(db, "INSERT INTO notes(id, user_id, title, created_at) VALUES (gen_random_uuid(), ?, 'half', now())");
            insert.bind(1, *caller.userId);
            insert.exec();
            throw RestFailure(400, "P0001", "Not allowed", "some detail", "a hint");
        });
        // The second insert repeats the same user and title, which violates the unique constraint.
        // The test expects a 409 and no surviving rows from either insert.
        engine->registerRpc("duplicate_after_write", [](SQLite::Database &db, const Caller &caller, const json &) -> json {
            for (int i = 0; i < 2; ++i) {
                SQLite::Statement insert(db, "INSERT INTO notes(id, user_id, title, created_at) VALUES (gen_random_uuid(), ?, 'twice', now())");
                insert.bind(1, *caller.userId);
                insert.exec();
            }
            return rpcVoid();
        });
        // An exception that is not a RestFailure gives a 500 whose body does not contain its text.
        engine->registerRpc("crash", [](SQLite::Database &, const Caller &, const json &) -> json { throw std::runtime_error("secret internals"); });
    }
};

TEST_F(RestRpc, AnswerShapesFollowTheFunction)
{
    auto reply = call("POST", "rpc/add", "", userCaller(alice), R"({"a":2,"b":40})");
    EXPECT_EQ(reply.status, 200);
    // An int result is written bare, as 42, not wrapped in an object or array.
    EXPECT_EQ(reply.raw, "42");
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");

    reply = call("POST", "rpc/whoami", "", userCaller(alice), "{}");
    EXPECT_EQ(reply.body, json({{"id", alice}, {"role", "authenticated"}}));
    // An empty body is accepted as having no parameters.
    reply = call("POST", "rpc/whoami", "", anonCaller(), "");
    EXPECT_EQ(reply.body, json({{"id", nullptr}, {"role", "anon"}}));

    addNote(alice, {{"title", "b"}});
    addNote(alice, {{"title", "a"}});
    addNote(bob, {{"title", "c"}});
    reply = call("POST", "rpc/my_titles", "", userCaller(alice), "{}");
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"a"},{"title":"b"}])"));

    reply = call("POST", "rpc/touch", "", userCaller(alice), R"({"title":"touched"})");
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_EQ(reply.header("Content-Type"), "(none)");
    // The handler's insert is committed and can be read back through the table.
    EXPECT_EQ(get("notes", "title=eq.touched", userCaller(alice)).body.size(), 1u);

    reply = call("POST", "rpc/nothing", "", userCaller(alice), "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.raw, "null");
}

TEST_F(RestRpc, GetPassesQueryParametersAsText)
{
    auto reply = call("GET", "rpc/echo", "p_action=send%20code&p_ticket_id=42", userCaller(alice));
    EXPECT_EQ(reply.status, 200);
    // GET query values stay text: 42 arrives as the string "42".
    EXPECT_EQ(reply.body, json({{"p_action", "send code"}, {"p_ticket_id", "42"}}));
    reply = call("POST", "rpc/echo", "", userCaller(alice), R"({"list":[1,2],"obj":{"k":null}})");
    EXPECT_EQ(reply.body, json::parse(R"({"list":[1,2],"obj":{"k":null}})"));
}

TEST_F(RestRpc, SingleObjectAcceptOnAListAnswer)
{
    addNote(alice, {{"title", "only"}});
    const std::map<std::string, std::string> single = {{"accept", "application/vnd.pgrst.object+json"}};
    // A list answer with one element becomes that object. A second row makes it a 406.
    auto reply = call("POST", "rpc/my_titles", "", userCaller(alice), "{}", single);
    EXPECT_EQ(reply.body, json({{"title", "only"}}));
    addNote(alice, {{"title", "second"}});
    reply = call("POST", "rpc/my_titles", "", userCaller(alice), "{}", single);
    EXPECT_EQ(reply.status, 406);
    EXPECT_EQ(reply.body["code"], "PGRST116");
}

TEST_F(RestRpc, UnknownFunctionAnswersPgrst202)
{
    auto reply = call("POST", "rpc/nope", "", userCaller(alice), R"({"b":1,"a":2})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body["code"], "PGRST202");
    // The parameter names are listed sorted, so the body order b, a is printed as (a, b).
    EXPECT_EQ(reply.body["message"], "Could not find the function public.nope(a, b) in the schema cache");
    reply = call("POST", "rpc/nope", "", userCaller(alice), "");
    // An empty body changes the message to "without parameters".
    EXPECT_EQ(reply.body["message"], "Could not find the function public.nope without parameters in the schema cache");
    EXPECT_TRUE(reply.body["hint"].is_null());
}

TEST_F(RestRpc, FailuresAnswerTheErrorBodyAndUndoTheirWrites)
{
    auto reply = call("POST", "rpc/refuse_after_write", "", userCaller(alice), "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json({{"code", "P0001"}, {"details", "some detail"}, {"hint", "a hint"}, {"message", "Not allowed"}}));
    // The service caller sees every row, so an empty list shows the refused insert was rolled
    // back.
    EXPECT_EQ(get("notes", "", serviceCaller()).body, json::array());

    reply = call("POST", "rpc/duplicate_after_write", "", userCaller(alice), "{}");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body["code"], "23505");
    EXPECT_EQ(reply.body["message"], "duplicate key value violates unique constraint \"notes_user_id_title_key\"");
    EXPECT_EQ(get("notes", "", serviceCaller()).body, json::array());

    reply = call("POST", "rpc/crash", "", userCaller(alice), "{}");
    EXPECT_EQ(reply.status, 500);
    // The text of the internal exception must not reach the body.
    EXPECT_EQ(reply.raw.find("secret internals"), std::string::npos);

    // missing argument: the function's own reading fails; a bad request, not a crash
    reply = call("POST", "rpc/add", "", userCaller(alice), R"({"a":1})");
    EXPECT_EQ(reply.status, 400);

    // A truncated JSON body is a parse failure, PGRST102. A top-level array is also refused.
    reply = call("POST", "rpc/add", "", userCaller(alice), R"({"a":1,"b":)");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["code"], "PGRST102");
    reply = call("POST", "rpc/add", "", userCaller(alice), "[1,2]");
    EXPECT_EQ(reply.status, 400);
    reply = call("DELETE", "rpc/add", "", userCaller(alice));
    EXPECT_EQ(reply.status, 405);

    // the engine still works after each failure
    EXPECT_EQ(call("POST", "rpc/add", "", userCaller(alice), R"({"a":1,"b":1})").raw, "2");
}

} // namespace
