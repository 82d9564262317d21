// In-app notices over real sockets: the feed `nud` (own and everyone's
// notices, newest first, per-user read marks and unread count),
// `mark_notification_read` (only a notice the caller can see), and the
// operator's `post-notice` command of the backend executable.

#include "backend_test.h"

#include "features/in_app_notices.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Fixture whose helpers wrap the two RPCs and the posting call around the backend that BackendTest
// provides; each test makes its own accounts.
class InAppNotices : public BackendTest {
protected:
    Person newPerson() { return backend.newAccount("notice"); }

    // Returns the raw result, not parsed JSON, so a test can check the status of a call made with
    // no token.
    HttpResult nudCall(const std::string &token) { return backend.rpc("nud", json::object(), token); }

    json nud(const std::string &token) { return expectJson(nudCall(token)); }

    HttpResult mark(const std::string &token, const json &id)
    {
        return backend.rpc("mark_notification_read", json{{"p_notification_id", id}}, token);
    }

    // An empty email posts to everyone. The returned id is what mark() later sends. Icon and
    // colour are left unset here.
    std::string post(const std::optional<std::string> &email, const std::string &title, const std::string &message = "m")
    {
        InAppNotice n;
        n.title = title;
        n.message = message;
        return postInAppNotice(backend.server(), email, n);
    }

    // Keeps the feed's order, so comparing these lists also checks newest-first.
    static std::vector<std::string> titles(const json &feed)
    {
        std::vector<std::string> out;
        for (const auto &n : feed["notifications"])
            out.push_back(n["title"]);
        return out;
    }
};

TEST_F(InAppNotices, FeedHoldsOwnAndEveryonesNoticesNewestFirst)
{
    const auto a = newPerson();
    const auto b = newPerson();
    post(a.email, "for a");
    // Advancing the clock between posts gives each notice a distinct created_at, so the expected
    // order does not depend on ties.
    backend.advanceClock(std::chrono::seconds(5));
    post(std::nullopt, "for all");
    backend.advanceClock(std::chrono::seconds(5));
    post(b.email, "for b");

    const json fa = nud(a.token);
    // b's notice is absent, and "for all" (posted 5 s after "for a") comes first.
    EXPECT_EQ(titles(fa), (std::vector<std::string>{"for all", "for a"}));
    EXPECT_EQ(fa["unread_count"], 2);
    const json first = fa["notifications"][0];
    EXPECT_EQ(first["is_read"], false);
    // post() sets no icon or colour, so these are the values the feed shows for such a notice.
    EXPECT_EQ(first["icon"], "notifications");
    EXPECT_EQ(first["color"], "#3B82F6");
    EXPECT_TRUE(first["created_at"].is_string());
    EXPECT_TRUE(first["id"].is_string());
    EXPECT_EQ(titles(nud(b.token)), (std::vector<std::string>{"for b", "for all"}));
}

TEST_F(InAppNotices, ReadMarksBelongToTheReader)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const std::string all = post(std::nullopt, "for all");
    const std::string own = post(a.email, "for a");

    // a marks the notice sent to everyone, which a can see.
    auto r = mark(a.token, all);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["success"], true);
    // Marking twice keeps one mark.
    EXPECT_EQ(mark(a.token, all).json()["success"], true);

    const json fa = nud(a.token);
    EXPECT_EQ(fa["unread_count"], 1);
    // Only the notice whose id is `all` reads as read; a's own notice stays unread.
    for (const auto &n : fa["notifications"])
        EXPECT_EQ(n["is_read"], n["id"] == all) << n.dump();
    // b's copy of the notice to everyone stays unread.
    EXPECT_EQ(nud(b.token)["unread_count"], 1);

    // b cannot mark a's notice, nor anything that does not exist.
    for (const std::string &id : {own, std::string("00000000-0000-0000-0000-000000000000"), std::string("x' OR 1=1 --")}) {
        // A refusal still answers 200 with success false, alike for another's notice, an all-zero
        // id and a quoted string.
        const auto refused = mark(b.token, id);
        ASSERT_EQ(refused.status, 200) << refused.body;
        EXPECT_EQ(refused.json()["success"], false) << id;
    }
    // The refused marks changed nothing for a.
    EXPECT_EQ(nud(a.token)["unread_count"], 1);
}

TEST_F(InAppNotices, RefusesAnonymousCallersAndBadParameters)
{
    const auto a = newPerson();
    post(a.email, "hello");
    // An empty token is anonymous: both RPCs answer 401.
    EXPECT_EQ(nudCall("").status, 401);
    EXPECT_EQ(mark("", "x").status, 401);
    // The id must be a string: a number, null or array gets 400.
    for (const json &bad : {json(42), json(nullptr), json::array({"x"})}) {
        const auto r = mark(a.token, bad);
        EXPECT_EQ(r.status, 400) << bad.dump() << r.body;
    }
    // None of the bad calls marked a's notice.
    EXPECT_EQ(nud(a.token)["unread_count"], 1);
}

TEST_F(InAppNotices, PostingNeedsAKnownAccountAndATitle)
{
    const auto a = newPerson();
    // Posting throws for an address with no account and for an empty title.
    EXPECT_THROW(post(std::string("nobody@example.com"), "x"), std::invalid_argument);
    EXPECT_THROW(post(a.email, ""), std::invalid_argument);
    // The e-mail address is matched without regard to case.
    std::string upper = a.email;
    // Uppercases every byte of the address to show the lookup ignores case.
    for (auto &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    post(upper, "found");
    EXPECT_EQ(titles(nud(a.token)), std::vector<std::string>{"found"});
}

// The operator's command writes into a data folder that a backend then serves.
TEST(InAppNoticeCommand, PostsToOneAccountOrToEveryone)
{
    // Uses its own BackendFixture because the data folder must outlive a stopped backend.
    BackendFixture backend;
    backend.start();
    const std::string aEmail = backend.uniqueEmail("cmd");
    const std::string bEmail = backend.uniqueEmail("cmd");
    const std::string aToken = backend.signUp(aEmail)["access_token"];
    const std::string bToken = backend.signUp(bEmail)["access_token"];
    const std::string dir = backend.dataDir().string();
    // The backend is stopped so the command writes into the folder while no server holds it.
    backend.stop();

    auto run = [&dir](const std::string &args) {
        return runCommand(std::string(VELMORA_BACKEND_EXE) + " post-notice --data-dir '" + dir + "' " + args).status;
    };
    EXPECT_EQ(run("--email " + aEmail + " --title 'Maintenance' --message 'Tonight' --icon maintenance --color '#FF9800'"), 0);
    EXPECT_EQ(run("--all --title 'New feature'"), 0);
    // Exit 1 for an unknown account. Exit 2 when no target, or both --all and --email, are given.
    EXPECT_EQ(run("--email nobody@example.com --title x"), 1);
    EXPECT_EQ(run("--title 'no target'"), 2);
    EXPECT_EQ(run("--all --email " + aEmail + " --title both"), 2);

    // A fresh server on the same folder must serve what the command wrote.
    const auto server = startServer(dir);
    HttpClient http(server->url());
    Headers h = {{"apikey", server->anonKey()}, {"Authorization", "Bearer " + aToken}};
    auto feedA = http.postJson("/rest/v1/rpc/nud", json::object(), h).json();
    ASSERT_EQ(feedA["notifications"].size(), 2u) << feedA.dump();
    // Index 1 because "New feature", posted later, is newest and comes first.
    const json maintenance = feedA["notifications"][1];
    EXPECT_EQ(maintenance["title"], "Maintenance");
    EXPECT_EQ(maintenance["message"], "Tonight");
    EXPECT_EQ(maintenance["icon"], "maintenance");
    EXPECT_EQ(maintenance["color"], "#FF9800");
    // h[1] is the Authorization header; only the bearer token changes, to read as b.
    h[1].second = "Bearer " + bToken;
    auto feedB = http.postJson("/rest/v1/rpc/nud", json::object(), h).json();
    // b sees just the notice to everyone, not a's maintenance notice.
    ASSERT_EQ(feedB["notifications"].size(), 1u) << feedB.dump();
    EXPECT_EQ(feedB["notifications"][0]["title"], "New feature");
    server->stop();
}

} // namespace
