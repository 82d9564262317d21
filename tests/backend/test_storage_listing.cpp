// Listing a bucket's folder (POST /object/list/<bucket>) from the caller's
// own rows through the indexes and without the writer's lock, removing many
// objects at once (DELETE /object/<bucket> with "prefixes"), both under the
// bucket's rules, and signed download addresses whose lifetime comes as a
// number or as a string of digits.

#include "backend_fixture.h"

#include "core/jwt.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <future>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Checks the listing, bulk-removal and signed-download routes of the storage API, with two
// accounts, alice and bob, each writing under their own id in kBucket. Helpers send list bodies as
// JSON and keep only the entry names in answer order, so every comparison checks the order as
// well. The tests vary the caller (an account token, the service-role key, an empty or forged
// token) and the body to show which rows each caller sees, and how pages, search, folders and
// sorting combine. One test holds the database lock while another thread lists; another runs
// EXPLAIN QUERY PLAN over listingQuery for each ListScope and sort column.
const std::string kBucket = "support-attachments";

class StorageListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two accounts are made after start, so each test can show that one caller's rows stay out
        // of the other's listings and removals.
        backend.start();
        alice = backend.newAccount("alice");
        bob = backend.newAccount("bob");
    }

    // Uploads under <account id>/<name> with that account's token; the max-age=60 Cache-Control
    // comes back as metadata.cacheControl in listings.
    HttpResult upload(const BackendFixture::Account &who, const std::string &name, const std::string &bytes, const std::string &type = "text/plain")
    {
        auto h = backend.headers(who.token);
        h.emplace_back("Content-Type", type);
        h.emplace_back("Cache-Control", "max-age=60");
        return backend.http().request("POST", "/storage/v1/object/" + kBucket + "/" + who.id + "/" + name, bytes, h);
    }

    HttpResult list(const std::string &token, const json &body, const std::string &bucket = kBucket)
    {
        return backend.http().postJson("/storage/v1/object/list/" + bucket, body, backend.headers(token));
    }

    // Only each entry's name, in the order the server answered.
    static std::vector<std::string> names(const HttpResult &r)
    {
        std::vector<std::string> out;
        for (const auto &e : r.json())
            out.push_back(e["name"]);
        return out;
    }

    // Bulk removal is a DELETE on the bucket route with the JSON as its body text, e.g.
    // {"prefixes": ["<id>/a.txt"]}.
    HttpResult remove(const std::string &token, const json &body)
    {
        return backend.http().request("DELETE", "/storage/v1/object/" + kBucket, body.dump(), backend.headers(token));
    }

    BackendFixture backend;
    BackendFixture::Account alice, bob;
};

TEST_F(StorageListing, ListsTheFolderWithMetadataFoldersAndOrder)
{
    const auto b = upload(alice, "b.txt", "bee");
    ASSERT_EQ(b.status, 200) << b.body;
    // Five-second steps give b.txt, then a.txt, then the two folders' objects, then c.png creation
    // times of their own, which the created_at and updated_at cases rely on.
    backend.advanceClock(std::chrono::seconds(5));
    ASSERT_EQ(upload(alice, "a.txt", "a").status, 200);
    backend.advanceClock(std::chrono::seconds(5));
    ASSERT_EQ(upload(alice, "Folder/x.txt", "x").status, 200);
    ASSERT_EQ(upload(alice, "Folder/deeper/y.txt", "y").status, 200);
    ASSERT_EQ(upload(alice, "folder2/z.txt", "z").status, 200);
    backend.advanceClock(std::chrono::seconds(5));
    ASSERT_EQ(upload(alice, "c.png", "png", "image/png").status, 200);
    ASSERT_EQ(upload(bob, "bob.txt", "bob's").status, 200);

    // By name the order ignores letter case and mixes folders among files, each folder listed once
    // whatever it holds.
    const auto all = list(alice.token, {{"prefix", alice.id}, {"limit", 100}, {"offset", 0}, {"sortBy", {{"column", "name"}, {"order", "asc"}}}});
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(names(all), (std::vector<std::string>{"a.txt", "b.txt", "c.png", "Folder", "folder2"}));

    const auto listed = all.json();
    // listed[1] is b.txt; its id is the Id its upload returned, and its eTag is that id in double
    // quotes.
    const auto &entry = listed[1];
    EXPECT_EQ(entry["id"], b.json()["Id"]);
    EXPECT_TRUE(entry["created_at"].is_string());
    EXPECT_EQ(entry["updated_at"], entry["created_at"]);
    EXPECT_TRUE(entry["last_accessed_at"].is_string());
    EXPECT_EQ(entry["metadata"]["size"], 3);
    EXPECT_EQ(entry["metadata"]["contentLength"], 3);
    EXPECT_EQ(entry["metadata"]["mimetype"], "text/plain");
    EXPECT_EQ(entry["metadata"]["cacheControl"], "max-age=60");
    EXPECT_EQ(entry["metadata"]["eTag"], "\"" + b.json()["Id"].get<std::string>() + "\"");
    EXPECT_EQ(entry["metadata"]["httpStatusCode"], 200);
    // listed[3] is the Folder entry: a name, and null in every other field.
    const auto &folder = listed[3];
    EXPECT_EQ(folder, json({{"name", "Folder"}, {"id", nullptr}, {"updated_at", nullptr}, {"created_at", nullptr}, {"last_accessed_at", nullptr}, {"metadata", nullptr}}));

    struct Case {
        std::string what;
        json body;
        std::vector<std::string> expected;
    };
    // Pages count files and folders as one sequence: offset 1 and limit 2 skip a.txt and give
    // b.txt and c.png, and "2" and "3" as text page like numbers. A prefix matches its folder
    // without case, and search matches a substring without case. By a time column folders come
    // first in either order: files by created_at desc are c.png, a.txt, b.txt. At the root the
    // caller sees only its own folder.
    const std::vector<Case> cases{
        {"defaults", {{"prefix", alice.id}}, {"a.txt", "b.txt", "c.png", "Folder", "folder2"}},
        {"trailing slash", {{"prefix", alice.id + "/"}}, {"a.txt", "b.txt", "c.png", "Folder", "folder2"}},
        {"a page", {{"prefix", alice.id}, {"limit", 2}, {"offset", 1}}, {"b.txt", "c.png"}},
        {"a page ending in a folder", {{"prefix", alice.id}, {"limit", 1}, {"offset", 3}}, {"Folder"}},
        {"a page after a folder", {{"prefix", alice.id}, {"limit", 5}, {"offset", 4}}, {"folder2"}},
        {"a page backwards", {{"prefix", alice.id}, {"limit", 2}, {"offset", 1}, {"sortBy", {{"column", "name"}, {"order", "desc"}}}}, {"Folder", "c.png"}},
        {"numbers as text", {{"prefix", alice.id}, {"limit", "2"}, {"offset", "3"}}, {"Folder", "folder2"}},
        {"past the end", {{"prefix", alice.id}, {"offset", 10}}, {}},
        {"descending", {{"prefix", alice.id}, {"sortBy", {{"column", "name"}, {"order", "desc"}}}}, {"folder2", "Folder", "c.png", "b.txt", "a.txt"}},
        {"search", {{"prefix", alice.id}, {"search", "b"}}, {"b.txt"}},
        {"search without case", {{"prefix", alice.id}, {"search", "FOLD"}}, {"Folder", "folder2"}},
        {"a folder", {{"prefix", alice.id + "/Folder"}}, {"deeper", "x.txt"}},
        {"a folder without case", {{"prefix", alice.id + "/folder"}}, {"deeper", "x.txt"}},
        {"by creation, newest first", {{"prefix", alice.id}, {"sortBy", {{"column", "created_at"}, {"order", "desc"}}}}, {"folder2", "Folder", "c.png", "a.txt", "b.txt"}},
        {"by update", {{"prefix", alice.id}, {"sortBy", {{"column", "updated_at"}}}}, {"Folder", "folder2", "b.txt", "a.txt", "c.png"}},
        {"the bucket's root: own folder only", {{"prefix", ""}}, {alice.id}},
        {"someone else's folder", {{"prefix", bob.id}}, {}},
    };
    for (const auto &c : cases) {
        const auto r = list(alice.token, c.body);
        ASSERT_EQ(r.status, 200) << c.what << ' ' << r.body;
        EXPECT_EQ(names(r), c.expected) << c.what;
    }

    // The service role sees every folder; a signed-out caller nothing.
    const auto root = names(list(backend.server().serviceRoleKey(), {{"prefix", ""}}));
    // Two folders at the root, alice's and bob's, since no other account has stored anything in
    // kBucket.
    EXPECT_EQ(root.size(), 2u);
    EXPECT_NE(std::find(root.begin(), root.end(), bob.id), root.end());
    // An empty token lists nothing rather than being refused.
    EXPECT_EQ(names(list("", {{"prefix", alice.id}})), std::vector<std::string>{});
    // A bucket that does not exist lists nothing, as the platform does.
    EXPECT_EQ(list(alice.token, {{"prefix", ""}}, "no-such-bucket").json(), json::array());
}

TEST_F(StorageListing, ABucketUnderTheDefaultRuleListsOwnAndUnownedObjects)
{
    // plain is a bucket under the default rule: a caller lists its own rows and the unowned ones,
    // which here are the service role's.
    backend.server().storage().createBucket("plain", false);
    auto put = [&](const std::string &token, const std::string &key) {
        backend.advanceClock(std::chrono::seconds(1));   // each a creation time of its own
        auto h = backend.headers(token);
        h.emplace_back("Content-Type", "text/plain");
        return backend.http().request("POST", "/storage/v1/object/plain/" + key, "x", h).status;
    };
    ASSERT_EQ(put(alice.token, "shared/a2.txt"), 200);
    ASSERT_EQ(put(alice.token, "shared/A1.txt"), 200);
    ASSERT_EQ(put(alice.token, "shared/deep/a3.txt"), 200);
    ASSERT_EQ(put(alice.token, "shared/Deep/a4.txt"), 200);   // one folder, named as its first row by name names it
    ASSERT_EQ(put(bob.token, "shared/b.txt"), 200);
    ASSERT_EQ(put(bob.token, "shared/bobs/b.txt"), 200);
    ASSERT_EQ(put(backend.server().serviceRoleKey(), "shared/s.txt"), 200);
    // fresh owns nothing in plain, so it sees only the unowned s.txt.
    const auto fresh = backend.newAccount("fresh");

    struct Case {
        std::string what, token;
        json body;
        std::vector<std::string> expected;
    };
    // For alice: A1.txt and a2.txt, the one folder Deep for deep/ and Deep/, and the unowned
    // s.txt, in case-free name order. Offset 2 with limit 2 gives Deep and s.txt, so her rows and
    // unowned rows page as one sequence. Bob sees his own b.txt and bobs and never alice's; the
    // service role sees everything.
    const std::vector<Case> cases{
        {"own and unowned", alice.token, {{"prefix", "shared"}}, {"A1.txt", "a2.txt", "Deep", "s.txt"}},
        {"a page across both", alice.token, {{"prefix", "shared"}, {"limit", 2}, {"offset", 2}}, {"Deep", "s.txt"}},
        {"by time, folders first", alice.token, {{"prefix", "shared"}, {"sortBy", {{"column", "created_at"}, {"order", "desc"}}}}, {"Deep", "s.txt", "A1.txt", "a2.txt"}},
        {"the other account", bob.token, {{"prefix", "shared"}}, {"b.txt", "bobs", "s.txt"}},
        {"an account with no objects", fresh.token, {{"prefix", "shared"}}, {"s.txt"}},
        {"the service role", backend.server().serviceRoleKey(), {{"prefix", "shared"}}, {"A1.txt", "a2.txt", "b.txt", "bobs", "Deep", "s.txt"}},
    };
    for (const auto &c : cases) {
        const auto r = list(c.token, c.body, "plain");
        ASSERT_EQ(r.status, 200) << c.what << ' ' << r.body;
        EXPECT_EQ(names(r), c.expected) << c.what;
    }
    // The buckets users write into list nothing of anyone else's.
    EXPECT_EQ(list(fresh.token, {{"prefix", ""}}).json(), json::array());
    EXPECT_EQ(list(fresh.token, {{"prefix", alice.id}}).json(), json::array());
}

TEST_F(StorageListing, ListingsAnswerWhileTheWriterIsHeld)
{
    ASSERT_EQ(upload(alice, "a.txt", "a").status, 200);
    std::future<HttpResult> listing;
    {
        // A long write holds the database's writer; a listing reads beside it.
        auto writer = backend.server().lockDatabase();
        // The listing runs on another thread while this block holds lockDatabase; a listing that
        // needed that lock could not answer until the block ends.
        listing = std::async(std::launch::async, [&] { return list(alice.token, {{"prefix", alice.id}}); });
        // A 20-second bound stands for not waiting at all; leaving the block releases the lock, so
        // even a blocked listing finishes before listing.get().
        ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the listing waited for the writer";
    }
    EXPECT_EQ(names(listing.get()), std::vector<std::string>{"a.txt"});
}

// Every shape of listing reads its rows through an index, named by bucket,
// owner (but for the service role's) and the folder's range of names, never
// by a scan of the table; by name, in the index's order.
TEST_F(StorageListing, ListingsReadTheirRowsThroughTheIndexes)
{
    // For each scope, the index and the constraints the query plan must show: the service role (no
    // scope) searches by bucket and a range of names, and every account scope searches by bucket,
    // owner and a range of names.
    const std::vector<std::pair<std::optional<ListScope>, std::string>> scopes{
        {std::nullopt, "storage_objects_bucket_name (bucket_id=? AND name>? AND name<?)"},
        {ListScope::Own, "storage_objects_owner_name (bucket_id=? AND owner=? AND name>? AND name<?)"},
        {ListScope::OwnFolder, "storage_objects_owner_name (bucket_id=? AND owner=? AND name>? AND name<?)"},
        {ListScope::OwnAndUnowned, "storage_objects_owner_name (bucket_id=? AND owner=? AND name>? AND name<?)"},
    };
    for (const auto &[scope, index] : scopes) {
        for (const std::string column : {"name", "created_at", "updated_at"}) {
            auto lock = backend.server().lockDatabase();
            // The SQL comes from listingQuery for this scope and sort column; the last argument is
            // true only when sorting by name.
            SQLite::Statement plan(backend.server().database(), "EXPLAIN QUERY PLAN " + listingQuery(scope, column, column == "name"));
            std::vector<std::string> reads;
            bool sortsAll = false;
            while (plan.executeStep()) {
                // Column 3 of EXPLAIN QUERY PLAN is the detail text, e.g. "SEARCH storage_objects
                // USING INDEX …"; only lines naming the table count as reads.
                const std::string detail = plan.getColumn(3).getString();
                if (detail.find("storage_objects") != std::string::npos)
                    reads.push_back(detail);
                sortsAll = sortsAll || detail == "USE TEMP B-TREE FOR ORDER BY";
            }
            // The label used in failure messages: the scope's enum value as a number, or "service
            // role", then the column.
            const auto where = (scope ? std::to_string(static_cast<int>(*scope)) : std::string("service role")) + ' ' + column;
            // OwnAndUnowned takes two reads of the table, both through the owner index; every
            // other scope takes one.
            ASSERT_EQ(reads.size(), scope == ListScope::OwnAndUnowned ? 2u : 1u) << where;
            for (const auto &read : reads)
                EXPECT_NE(read.find("SEARCH storage_objects USING INDEX " + index), std::string::npos) << where << ": " << read;
            // By name the rows come in the index's order, so a page stops
            // reading once it is full.
            if (column == "name")
                EXPECT_FALSE(sortsAll) << where;
        }
    }
}

TEST_F(StorageListing, BadListingRequestsAreRefused)
{
    // Each body breaks one rule: no prefix, a non-string prefix, a zero or non-numeric limit, a
    // negative offset, a non-string search, a sortBy without a column, an unknown column or order,
    // or an array in place of an object.
    const std::vector<json> bodies{
        json::object(),
        {{"prefix", 5}},
        {{"prefix", ""}, {"limit", 0}},
        {{"prefix", ""}, {"limit", "ten"}},
        {{"prefix", ""}, {"offset", -1}},
        {{"prefix", ""}, {"search", 3}},
        {{"prefix", ""}, {"sortBy", {{"order", "asc"}}}},
        {{"prefix", ""}, {"sortBy", {{"column", "size"}}}},
        {{"prefix", ""}, {"sortBy", {{"column", "name"}, {"order", "sideways"}}}},
        json::array(),
    };
    for (const auto &body : bodies) {
        const auto r = list(alice.token, body);
        EXPECT_EQ(r.status, 400) << body.dump();
        EXPECT_EQ(r.json()["statusCode"], "400") << body.dump();
        EXPECT_EQ(r.json()["code"], "InvalidRequest") << body.dump();
    }
    // A forged token is refused with "403", while an empty token lists nothing; the two cases are
    // told apart.
    const auto forged = list(alice.token + "x", {{"prefix", ""}});
    EXPECT_EQ(forged.json()["statusCode"], "403");
}

TEST_F(StorageListing, RemovesOnlyTheCallersObjectsAndAnswersThem)
{
    const auto a = upload(alice, "a.txt", "a");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(upload(alice, "keep.txt", "k").status, 200);
    ASSERT_EQ(upload(bob, "b.txt", "b").status, 200);
    // The path of a.txt's file on disk, used to show that removing the row also removes the file.
    const auto aliceFile = backend.server().storage().object(kBucket, alice.id + "/a.txt")->file;
    ASSERT_TRUE(std::filesystem::exists(aliceFile));

    // Bob cannot remove alice's object, nor can a signed-out caller.
    EXPECT_EQ(remove(bob.token, {{"prefixes", {alice.id + "/a.txt"}}}).json(), json::array());
    EXPECT_EQ(remove("", {{"prefixes", {alice.id + "/a.txt"}}}).json(), json::array());
    EXPECT_TRUE(backend.server().storage().object(kBucket, alice.id + "/a.txt"));

    // The list holds a.txt twice, a missing key and bob's key. Only one entry comes back, so
    // duplicates, missing keys and other owners' objects are passed over without error.
    const auto r = remove(alice.token, {{"prefixes", {alice.id + "/a.txt", alice.id + "/missing.txt", bob.id + "/b.txt", alice.id + "/a.txt"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto removed = r.json();
    ASSERT_EQ(removed.size(), 1u) << r.body;
    const auto &gone = removed[0];
    EXPECT_EQ(gone["name"], alice.id + "/a.txt");
    EXPECT_EQ(gone["id"], a.json()["Id"]);
    EXPECT_EQ(gone["bucket_id"], kBucket);
    EXPECT_EQ(gone["owner"], alice.id);
    EXPECT_EQ(gone["metadata"]["size"], 1);
    EXPECT_EQ(gone["metadata"]["mimetype"], "text/plain");

    EXPECT_FALSE(backend.server().storage().object(kBucket, alice.id + "/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(aliceFile));
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/" + kBucket + "/" + alice.id + "/a.txt").json()["statusCode"], "404");
    EXPECT_TRUE(backend.server().storage().object(kBucket, alice.id + "/keep.txt"));
    EXPECT_TRUE(backend.server().storage().object(kBucket, bob.id + "/b.txt"));
    // Removing it again finds nothing.
    EXPECT_EQ(remove(alice.token, {{"prefixes", {alice.id + "/a.txt"}}}).json(), json::array());

    // 1001 keys, all naming alice's own keep.txt, are refused as a whole.
    std::vector<std::string> tooMany(1001, alice.id + "/keep.txt");
    // Refused bodies: no prefixes field, an empty list, non-string items, a string in place of a
    // list, and the 1001 keys.
    for (const auto &body : {json::object(), json{{"prefixes", json::array()}}, json{{"prefixes", {1, 2}}}, json{{"prefixes", "a.txt"}}, json{{"prefixes", tooMany}}}) {
        const auto bad = remove(alice.token, body);
        EXPECT_EQ(bad.status, 400) << body.dump().substr(0, 80);
        EXPECT_EQ(bad.json()["code"], "InvalidRequest") << body.dump().substr(0, 80);
    }
    // No refused request removed anything, so keep.txt remains.
    EXPECT_TRUE(backend.server().storage().object(kBucket, alice.id + "/keep.txt"));
}

TEST_F(StorageListing, SignedDownloadLifetimeAsNumberOrDigits)
{
    ASSERT_EQ(upload(alice, "doc.txt", "signed").status, 200);
    const std::string path = "/storage/v1/object/sign/" + kBucket + "/" + alice.id + "/doc.txt";
    struct Case {
        json expiresIn;
        std::int64_t lifetime;   // 0: refused
    };
    // Accepted are positive whole numbers, as a JSON number (60.0 counts) or as a string of plain
    // digits. Refused are fractions, signs, spaces, empty or non-digit text, zero, negatives,
    // 1e20, null and arrays.
    const std::vector<Case> cases{
        {60, 60}, {"60", 60}, {"3600", 3600}, {60.0, 60}, {1, 1},
        {"60.5", 0}, {"soon", 0}, {"", 0}, {" 60", 0}, {0, 0}, {"0", 0}, {-5, 0}, {"-5", 0}, {1.5, 0}, {1e20, 0}, {nullptr, 0}, {json::array({60}), 0},
    };
    for (const auto &c : cases) {
        const auto r = backend.http().postJson(path, {{"expiresIn", c.expiresIn}}, backend.headers(alice.token));
        if (c.lifetime == 0) {
            EXPECT_EQ(r.status, 400) << c.expiresIn.dump();
            EXPECT_EQ(r.json()["statusCode"], "400") << c.expiresIn.dump() << ' ' << r.body;
            continue;
        }
        ASSERT_EQ(r.status, 200) << c.expiresIn.dump() << ' ' << r.body;
        const std::string url = r.json()["signedURL"];
        // The token is the query value after "token="; its exp minus iat must equal the asked
        // lifetime, e.g. "3600" gives 3600.
        const auto claims = backend.server().verifyJwt(url.substr(url.find("token=") + 6)).claims;
        EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), c.lifetime) << c.expiresIn.dump();
        // The signed address, prefixed with /storage/v1, serves the object's bytes with no
        // Authorization header.
        EXPECT_EQ(backend.http().get("/storage/v1" + url).body, "signed");
    }
}

} // namespace
