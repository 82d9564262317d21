// Writing tables: insert (single, bulk), upsert variants, update and delete
// with both return preferences, owner columns and row rules for two users.

#include "test_rest_fixture.h"

#include <regex>

using namespace velmora::server;
using namespace velmora::server::testing;
using nlohmann::json;

namespace {

// return=representation makes a write answer with the written rows instead of an empty body.
const std::map<std::string, std::string> representation = {{"prefer", "return=representation"}};

// No extra seed is added; the first test finds exactly one note after its own insert.
class RestWrites : public RestFixture {};

TEST_F(RestWrites, InsertMinimalAnswers201EmptyAndForcesTheOwnerFromTheToken)
{
    // The body claims bob's id; the row must still be alice's.
    auto reply = call("POST", "notes", "", userCaller(alice), R"({"title":"mine","user_id":")" + bob + R"("})");
    EXPECT_EQ(reply.status, 201) << reply.raw;
    EXPECT_TRUE(reply.raw.empty());
    // A minimal insert still sends a Content-Range, with both parts as *.
    EXPECT_EQ(reply.header("Content-Range"), "*/*");

    const auto stored = get("notes", "", serviceCaller()).body;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["user_id"], alice);
    EXPECT_EQ(stored[0]["created_at"], "2026-01-02T03:04:05.000000+00:00");   // the engine's clock
    EXPECT_EQ(stored[0]["done"], false);                                       // the schema's default
    EXPECT_TRUE(std::regex_match(stored[0]["id"].get<std::string>(), std::regex("[0-9a-f-]{36}")));
    // Bob's view stays empty, so the forced owner decides who can see the row.
    EXPECT_EQ(get("notes", "", userCaller(bob)).body, json::array());
}

TEST_F(RestWrites, InsertRepresentationReturnsRowsShapedBySelect)
{
    auto reply = call("POST", "notes", "select=title,rank", userCaller(alice), R"([{"title":"a","rank":1},{"title":"b"}])", representation);
    EXPECT_EQ(reply.status, 201);
    // keys missing from one object of a bulk insert become null
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"a","rank":1},{"title":"b","rank":null}])"));
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");

    // A single object inserted with the object Accept comes back as an object, not an array.
    reply = call("POST", "notes", "select=title", userCaller(alice), R"({"title":"c"})",
                 {{"prefer", "return=representation"}, {"accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, json::parse(R"({"title":"c"})"));
}

TEST_F(RestWrites, TypedValuesAreStoredFaithfully)
{
    // rank is sent as the string "7" and is stored as the integer 7. tags is an object stored as
    // JSON. The body's quotes, semicolon and dashes are kept verbatim, and +02:00 is normalised to
    // 10:00 UTC.
    auto reply = call("POST", "notes", "", userCaller(alice),
                      R"({"title":"t","rank":"7","score":0.25,"done":true,"tags":{"k":[1,"two",null]},
                          "body":"quote ' and \" and ; -- ","created_at":"2026-03-01T12:00:00+02:00"})",
                      representation);
    ASSERT_EQ(reply.status, 201) << reply.raw;
    const json row = reply.body[0];
    EXPECT_EQ(row["rank"], 7);
    EXPECT_EQ(row["score"], 0.25);
    EXPECT_EQ(row["done"], true);
    EXPECT_EQ(row["tags"], json::parse(R"({"k":[1,"two",null]})"));
    EXPECT_EQ(row["body"], "quote ' and \" and ; -- ");
    EXPECT_EQ(row["created_at"], "2026-03-01T10:00:00.000000+00:00");

    // a time without zone is UTC; fractions are kept to the microsecond
    reply = call("POST", "notes", "select=created_at,tags", userCaller(alice),
                 R"({"title":"u","created_at":"2026-03-01T10:00:00.1234567","tags":"just text"})", representation);
    // The seven fractional digits .1234567 become .123456: truncated, since rounding would give
    // .123457.
    EXPECT_EQ(reply.body[0]["created_at"], "2026-03-01T10:00:00.123456+00:00");
    // The same tags column also holds plain text here.
    EXPECT_EQ(reply.body[0]["tags"], "just text");
}

TEST_F(RestWrites, UniqueViolationAnswers409AndKeepsTheWholeRequestOut)
{
    addNote(alice, {{"title", "taken"}});
    const std::string before = snapshot("notes");
    // the first row is fine, the second collides: neither may stay
    auto reply = call("POST", "notes", "", userCaller(alice), R"([{"title":"fresh"},{"title":"taken"}])");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body["code"], "23505");
    EXPECT_EQ(reply.body["message"], "duplicate key value violates unique constraint \"notes_user_id_title_key\"");
    // details names the key columns and the colliding values, with alice's id.
    EXPECT_EQ(reply.body["details"], "Key (user_id, title)=(" + alice + ", taken) already exists.");
    EXPECT_TRUE(reply.body["hint"].is_null());
    // An unchanged snapshot shows that "fresh", the valid first row, was rolled back too.
    EXPECT_EQ(snapshot("notes"), before);

    // the same title is free for another user
    EXPECT_EQ(call("POST", "notes", "", userCaller(bob), R"({"title":"taken"})").status, 201);
}

TEST_F(RestWrites, NotNullViolationAnswers400)
{
    // The missing title reaches the not-null check and is answered with 400 and 23502.
    auto reply = call("POST", "notes", "", userCaller(alice), R"({"body":"no title"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["code"], "23502");
    EXPECT_EQ(reply.body["message"], "null value in column \"title\" of relation \"notes\" violates not-null constraint");
}

TEST_F(RestWrites, UpsertMergesOrIgnoresDuplicates)
{
    const std::string first = R"({"id":")" + alice + R"(","email":"a@x.test","first_name":"Al"})";
    auto reply = call("POST", "profiles", "", userCaller(alice), first,
                      {{"prefer", "resolution=merge-duplicates,return=representation"}});
    EXPECT_EQ(reply.status, 201) << reply.raw;

    // merge: the given columns change, the others stay
    reply = call("POST", "profiles", "", userCaller(alice), R"({"id":")" + alice + R"(","email":"new@x.test"})",
                 {{"prefer", "resolution=merge-duplicates, return=representation"}});
    EXPECT_EQ(reply.status, 201);
    ASSERT_EQ(reply.body.size(), 1u);
    EXPECT_EQ(reply.body[0]["email"], "new@x.test");
    EXPECT_EQ(reply.body[0]["first_name"], "Al");

    // ignore: the stored row stays as it was and nothing comes back
    reply = call("POST", "profiles", "", userCaller(alice), R"({"id":")" + alice + R"(","email":"ignored@x.test"})",
                 {{"prefer", "resolution=ignore-duplicates,return=representation"}});
    EXPECT_EQ(reply.status, 201);
    // Ignoring a duplicate returns an empty array even though a representation was asked for.
    EXPECT_EQ(reply.body, json::array());
    EXPECT_EQ(get("profiles", "select=email", userCaller(alice)).body, json::parse(R"([{"email":"new@x.test"}])"));

    // the zone-less local time a client writes is stored as UTC with zone
    reply = call("POST", "profiles", "select=updated_at", userCaller(alice),
                 R"({"id":")" + alice + R"(","updated_at":"2026-05-06T07:08:09.5"})",
                 {{"prefer", "resolution=merge-duplicates,return=representation"}});
    // The zone-less ".5" is stored as UTC, padded to .500000+00:00.
    EXPECT_EQ(reply.body, json::parse(R"([{"updated_at":"2026-05-06T07:08:09.500000+00:00"}])"));
}

TEST_F(RestWrites, UpsertOnConflictUsesTheNamedUniqueConstraint)
{
    addNote(alice, {{"title", "same"}, {"body", "old"}, {"rank", 1}});
    // on_conflict names the (user_id, title) unique pair. The existing row is updated in place,
    // rank 1 survives the merge, and the count stays at one.
    auto reply = call("POST", "notes", "on_conflict=user_id,title&select=title,body,rank", userCaller(alice),
                      R"({"title":"same","body":"new"})", {{"prefer", "resolution=merge-duplicates,return=representation"}});
    EXPECT_EQ(reply.status, 201) << reply.raw;
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"same","body":"new","rank":1}])"));
    EXPECT_EQ(get("notes", "", userCaller(alice)).body.size(), 1u);

    // body has no unique constraint, so the conflict target is rejected with 42P10.
    reply = call("POST", "notes", "on_conflict=body", userCaller(alice), R"({"title":"x","body":"new"})",
                 {{"prefer", "resolution=merge-duplicates"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["code"], "42P10");
}

TEST_F(RestWrites, UpsertCannotTakeOverAnotherUsersRow)
{
    const std::string bobsNote = addNote(bob, {{"title", "bob's"}, {"body", "private"}});
    const std::string before = snapshot("notes");
    // Reusing bob's note id in an upsert is refused with 403, and the snapshot shows nothing
    // changed.
    auto reply = call("POST", "notes", "", userCaller(alice), R"({"id":")" + bobsNote + R"(","title":"stolen","body":"mine now"})",
                      {{"prefer", "resolution=merge-duplicates"}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body["code"], "42501");
    EXPECT_EQ(snapshot("notes"), before);

    // profiles: the key is the owner column, so alice can only ever write her own row
    call("POST", "profiles", "", serviceCaller(), R"({"id":")" + bob + R"(","email":"bob@x.test"})");
    // The owner column is forced to alice, so this writes alice's own profile: a 201 with her
    // email set, while bob's row is untouched.
    reply = call("POST", "profiles", "", userCaller(alice), R"({"id":")" + bob + R"(","email":"evil@x.test"})",
                 {{"prefer", "resolution=merge-duplicates"}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(get("profiles", "select=email", userCaller(bob)).body, json::parse(R"([{"email":"bob@x.test"}])"));
    EXPECT_EQ(get("profiles", "select=id,email", userCaller(alice)).body, json::parse(R"([{"id":")" + alice + R"(","email":"evil@x.test"}])"));
}

TEST_F(RestWrites, UpdateWithBothReturnPreferences)
{
    addNote(alice, {{"title", "a"}, {"rank", 1}});
    addNote(alice, {{"title", "b"}, {"rank", 2}});
    // An update without a representation answers 204 with an empty body. With one, it answers 200
    // with the rows shaped by select.
    auto reply = call("PATCH", "notes", "rank=eq.1", userCaller(alice), R"({"body":"changed"})");
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.raw.empty());

    reply = call("PATCH", "notes", "rank=gte.1&select=title,body&order=rank", userCaller(alice), R"({"done":true})", representation);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"a","body":"changed"},{"title":"b","body":null}])"));
    EXPECT_EQ(get("notes", "done=is.true", userCaller(alice)).body.size(), 2u);

    // singular Accept on a two-row update: 406 and nothing changed
    const std::string before = snapshot("notes");
    // With no filter the update reaches both rows. The object Accept then refuses it with a 406
    // and the update is rolled back.
    reply = call("PATCH", "notes", "", userCaller(alice), R"({"body":"all"})",
                 {{"prefer", "return=representation"}, {"accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(reply.status, 406);
    EXPECT_EQ(reply.body["code"], "PGRST116");
    EXPECT_EQ(snapshot("notes"), before);
}

TEST_F(RestWrites, UpdateAndDeleteNeverReachAnotherUsersRows)
{
    addNote(alice, {{"title", "a"}});
    addNote(bob, {{"title", "b"}});
    // Bob's raw answer is kept so that later reads can prove his rows are byte-for-byte untouched.
    const std::string bobs = get("notes", "", userCaller(bob)).raw;

    // no filter: every row alice may change, and only those
    auto reply = call("PATCH", "notes", "", userCaller(alice), R"({"body":"x"})", representation);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(column(reply.body, "title"), (std::vector<std::string>{"a"}));
    // Deleting bob's title answers 204 but reaches no row.
    reply = call("DELETE", "notes", "title=eq.b", userCaller(alice));
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(get("notes", "", userCaller(bob)).raw, bobs);

    // the owner column is never rewritten by an update
    reply = call("PATCH", "notes", "title=eq.a", userCaller(alice), R"({"user_id":")" + bob + R"(","body":"y"})", representation);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body[0]["user_id"], alice);
    EXPECT_EQ(reply.body[0]["body"], "y");

    // A delete with no filter removes only alice's row, and returns it.
    reply = call("DELETE", "notes", "", userCaller(alice), {}, representation);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(column(reply.body, "title"), (std::vector<std::string>{"a"}));
    // The one row left is bob's.
    EXPECT_EQ(get("notes", "", serviceCaller()).body.size(), 1u);
    EXPECT_EQ(get("notes", "", userCaller(bob)).raw, bobs);
}

TEST_F(RestWrites, RelationRowsAreSharedByBothUsersOnly)
{
    // bob asks alice; the requester comes from bob's token
    auto reply = call("POST", "pairs", "", userCaller(bob), R"({"requester_id":")" + carol + R"(","addressee_id":")" + alice + R"("})",
                      representation);
    ASSERT_EQ(reply.status, 201) << reply.raw;
    EXPECT_EQ(reply.body[0]["requester_id"], bob);
    // The status column defaults to pending.
    EXPECT_EQ(reply.body[0]["status"], "pending");
    const std::string id = reply.body[0]["id"];

    EXPECT_EQ(get("pairs", "", userCaller(alice)).body.size(), 1u);
    EXPECT_EQ(get("pairs", "", userCaller(bob)).body.size(), 1u);
    EXPECT_EQ(get("pairs", "", userCaller(carol)).body, json::array());
    EXPECT_EQ(get("pairs", "or=(requester_id.eq." + alice + ",addressee_id.eq." + alice + ")", userCaller(alice)).body.size(), 1u);

    // the addressee accepts; a third user's attempt changes nothing
    reply = call("PATCH", "pairs", "id=eq." + id, userCaller(carol), R"({"status":"accepted"})", representation);
    EXPECT_EQ(reply.body, json::array());
    reply = call("PATCH", "pairs", "id=eq." + id + "&addressee_id=eq." + alice, userCaller(alice), R"({"status":"accepted","is_pinned":true})",
                 representation);
    EXPECT_EQ(reply.body[0]["status"], "accepted");
    EXPECT_EQ(reply.body[0]["is_pinned"], true);
    // the pin is one flag both users see
    EXPECT_EQ(get("pairs", "select=is_pinned", userCaller(bob)).body, json::parse(R"([{"is_pinned":true}])"));

    // handing the row to someone else leaves the rule's reach: refused, unchanged
    const std::string before = snapshot("pairs");
    // Moving the addressee to carol takes the row out of alice's reach, so the update is refused
    // with 403 and the snapshot is unchanged.
    reply = call("PATCH", "pairs", "id=eq." + id, userCaller(alice), R"({"addressee_id":")" + carol + R"("})");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body["code"], "42501");
    EXPECT_EQ(reply.body["message"], "new row violates row-level security policy for table \"pairs\"");
    EXPECT_EQ(snapshot("pairs"), before);
}

TEST_F(RestWrites, SignedOutCallersSeeAndWriteNothingUnlessTheRuleSaysSo)
{
    addNote(alice, {{"title", "a"}});
    EXPECT_EQ(get("notes", "", anonCaller()).body, json::array());
    // A signed-out write is answered with 401, while a signed-in user refused by the same kind of
    // check gets 403, as the notices write below shows.
    auto reply = call("POST", "notes", "", anonCaller(), R"({"title":"anon","user_id":")" + alice + R"("})");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body["code"], "42501");
    // A signed-out delete matches no rows and returns an empty array; the note survives.
    reply = call("DELETE", "notes", "", anonCaller(), {}, representation);
    EXPECT_EQ(reply.body, json::array());
    EXPECT_EQ(get("notes", "", serviceCaller()).body.size(), 1u);

    // Notices are readable without signing in. This row comes from the fixture.
    EXPECT_EQ(get("notices", "select=message", anonCaller()).body, json::parse(R"([{"message":"maintenance tonight"}])"));
    // no rule for writing notices: refused outright, for everyone but the service role
    reply = call("POST", "notices", "", userCaller(alice), R"({"id":2,"message":"spam"})");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body["message"], "permission denied for table notices");
    reply = call("DELETE", "notices", "", anonCaller());
    EXPECT_EQ(reply.status, 401);
    // Only the service role can add a notice; afterwards there are two.
    EXPECT_EQ(call("POST", "notices", "", serviceCaller(), R"({"id":2,"message":"ok"})").status, 201);
    EXPECT_EQ(get("notices", "", anonCaller()).body.size(), 2u);
}

TEST_F(RestWrites, ServiceRoleBypassesRulesAndKeepsGivenOwners)
{
    // The service caller's user_id is kept, not replaced by a token id.
    auto reply = call("POST", "notes", "", serviceCaller(), R"({"title":"for bob","user_id":")" + bob + R"("})", representation);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body[0]["user_id"], bob);
    addNote(alice, {{"title", "for alice"}});
    EXPECT_EQ(get("notes", "", serviceCaller()).body.size(), 2u);
    // An unfiltered delete by the service role clears every user's notes.
    EXPECT_EQ(call("DELETE", "notes", "", serviceCaller()).status, 204);
    EXPECT_EQ(get("notes", "", serviceCaller()).body, json::array());
}

TEST_F(RestWrites, MissingDefaultAndColumnsParameter)
{
    // with columns= the listed keys are written; a listed key missing from
    // an object is null unless missing=default asks for the column default
    auto reply = call("POST", "notes", "columns=title,done&select=title,done,body", userCaller(alice),
                      R"([{"title":"a","done":true,"body":"not listed"},{"title":"b"}])",
                      {{"prefer", "return=representation,missing=default"}});
    EXPECT_EQ(reply.status, 201) << reply.raw;
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"a","done":true,"body":null},{"title":"b","done":false,"body":null}])"));

    // postgrest-js quotes the names: columns="title","done"
    reply = call("POST", "notes", "columns=%22title%22,%22done%22&select=title,done", userCaller(alice), R"([{"title":"q","done":true}])",
                 representation);
    EXPECT_EQ(reply.body, json::parse(R"([{"title":"q","done":true}])"));

    // Without missing=default, the absent done is sent as null.
    reply = call("POST", "notes", "columns=title,done", userCaller(alice), R"([{"title":"c"}])");
    EXPECT_EQ(reply.status, 400);   // done is NOT NULL and was sent as null
    EXPECT_EQ(reply.body["code"], "23502");
}

} // namespace
