// Reads beside the writer over real sockets: many readers and a writer at
// once, two accounts. Every read shows only committed rows (a request's rows
// all or none; a rolled-back request's never) and only the reader's own;
// a client sees its own write, sign-in and sign-out on the very next request;
// read-only RPCs really run on a connection that cannot write.

#include "backend_test.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

class RestConcurrency : public BackendTest {
protected:
    // Builds the JSON body for one device row; the device_id is the name with "hw-" in front, so
    // device("a7-2") gives device_id "hw-a7-2", and the colour defaults to "ff2196f3".
    static json device(const std::string &name, const std::string &color = "ff2196f3")
    {
        return {{"device_id", "hw-" + name}, {"name", name}, {"color", color}};
    }

    // Reads as the given person through their own token, selecting only user_id and name, the two
    // fields the reader checks test.
    HttpResult readDevices(const Person &p) { return backend.http().get("/rest/v1/devices?select=user_id,name", backend.headers(p.token)); }
};

// The main thread is the only writer; eight reader threads poll until it finishes, then the final
// counts are checked.
TEST_F(RestConcurrency, ReadersBesideTheWriterSeeOnlyCommittedRowsOfTheirOwnAccount)
{
    const Person alice = backend.newAccount("alice");
    const Person bob = backend.newAccount("bob");
    // Each account ends with kBatches * kBatchSize = 40 * 4 = 160 committed rows.
    constexpr int kBatches = 40;
    constexpr int kBatchSize = 4;

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    Violations violations;

    // Each reader keeps its own previous row count in seen, so it can check that its view never
    // shrinks.
    auto reader = [&](const Person &self) {
        std::size_t seen = 0;
        while (writing.load()) {
            const auto r = readDevices(self);
            if (r.status != 200) {
                // A failed read skips the row checks and does not count toward reads or update
                // seen.
                violations.add("read answered " + std::to_string(r.status) + ": " + r.body);
                continue;
            }
            const json rows = r.json();
            // Groups rows by the name up to the last '-', so "a12-3" counts toward "a12"; a group
            // with other than 4 rows means part of a request was visible.
            std::map<std::string, int> perBatch;
            for (const auto &row : rows) {
                if (row["user_id"] != self.id)
                    violations.add("a row of another account: " + row.dump());
                const std::string name = row["name"];
                // Rows of a rejected batch are reported here and also grouped, e.g. under
                // "doomed5".
                if (name.starts_with("doomed"))
                    violations.add("a row of a rolled-back request: " + name);
                perBatch[name.substr(0, name.rfind('-'))] += 1;
            }
            for (const auto &[batch, count] : perBatch)
                if (count != kBatchSize)
                    violations.add(batch + " seen with " + std::to_string(count) + " of its rows");
            // The writer only ever adds rows, so a smaller count than last time means an older
            // snapshot was read.
            if (rows.size() < seen)
                violations.add("rows went from " + std::to_string(seen) + " back to " + std::to_string(rows.size()));
            seen = rows.size();
            reads.fetch_add(1);
        }
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back(reader, std::cref(i % 2 ? bob : alice));

    // Returns only the HTTP status; names are prefix, batch, '-', index, e.g. prefix "a", batch 7,
    // index 2 gives "a7-2".
    auto writeBatch = [&](const Person &p, const std::string &prefix, int batch, bool doomed) {
        json rows = json::array();
        for (int k = 0; k < kBatchSize; ++k)
            rows.push_back(device(prefix + std::to_string(batch) + "-" + std::to_string(k)));
        if (doomed)
            rows.back()["color"] = "not-a-colour";   // the check constraint fails on the last row
        return backend.http().postJson("/rest/v1/devices", rows, backend.headers(p.token)).status;
    };
    // Per batch, alice then bob each send one good request (expected 201) and one failing request
    // (expected 400), interleaving commits and rollbacks for both accounts.
    for (int b = 0; b < kBatches; ++b) {
        for (const Person *p : {&alice, &bob}) {
            EXPECT_EQ(writeBatch(*p, p == &alice ? "a" : "b", b, false), 201);
            EXPECT_EQ(writeBatch(*p, "doomed", b, true), 400);
        }
    }
    // Readers see the flag only after their current read, so joining here guarantees no read is
    // still running when results are checked.
    writing = false;
    for (auto &t : readers)
        t.join();

    // More than 8 reads in total shows the readers actually overlapped the writes instead of
    // exiting at once.
    EXPECT_GT(reads.load(), 8);
    // The streamed message is only evaluated when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(violations.list.empty()) << violations.list.front();
    for (const Person *p : {&alice, &bob}) {
        const auto r = readDevices(*p);
        ASSERT_EQ(r.status, 200);
        // 160 rows per account confirms every good batch committed and no doomed row stayed.
        EXPECT_EQ(r.json().size(), static_cast<std::size_t>(kBatches * kBatchSize));
    }
}

TEST_F(RestConcurrency, AClientSeesItsOwnWriteOnTheNextRequest)
{
    constexpr int kClients = 4;
    constexpr int kRounds = 15;
    std::vector<Person> people;
    for (int i = 0; i < kClients; ++i)
        people.push_back(backend.newAccount("raw"));

    Violations violations;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value because the loop variable changes before the thread runs; people
        // is not resized after this point, so the reference stays valid.
        clients.emplace_back([&, i] {
            const Person &p = people[static_cast<std::size_t>(i)];
            const auto headers = backend.headers(p.token);
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "d" + std::to_string(round);
                auto w = backend.http().postJson("/rest/v1/devices", device(name), headers);
                if (w.status != 201)
                    violations.add("insert answered " + std::to_string(w.status));
                auto r = backend.http().get("/rest/v1/devices?select=name&name=eq." + name, headers);
                if (r.json().size() != 1)
                    violations.add("insert of " + name + " not seen: " + r.body);

                // Renames "dN" to "dNx", so the following read by the new name proves the update
                // is visible.
                w = backend.http().request("PATCH", "/rest/v1/devices?name=eq." + name, json{{"name", name + "x"}}.dump(), headers);
                r = backend.http().get("/rest/v1/devices?select=name&name=eq." + name + "x", headers);
                if (w.status != 204 || r.json().size() != 1)
                    violations.add("update of " + name + " not seen: " + r.body);

                w = backend.http().request("DELETE", "/rest/v1/devices?name=eq." + name + "x", {}, headers);
                r = backend.http().get("/rest/v1/devices?select=name", headers);
                // Each round deletes its only row, so the person's whole table must be empty; a
                // leftover row from any earlier round would also fail here.
                if (w.status != 204 || !r.json().empty())
                    violations.add("delete of " + name + " not seen: " + r.body);
            }
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_TRUE(violations.list.empty()) << violations.list.front();
}

TEST_F(RestConcurrency, SignInAndSignOutCountOnTheNextRequest)
{
    const Person p = backend.newAccount("session");
    for (int i = 0; i < 10; ++i) {
        const auto session = backend.signIn(p.email);
        const std::string token = session["access_token"];
        // Uses the freshly signed-in token instead of p.token, so only this session's validity is
        // tested.
        EXPECT_EQ(readDevices(Person{p.email, p.id, token}).status, 200) << "a fresh session's token";
        const auto out = backend.http().request("POST", "/auth/v1/logout?scope=local", {}, backend.headers(token));
        ASSERT_EQ(out.status, 204);
        // The same token must be refused on the very next request after the local sign-out.
        EXPECT_EQ(readDevices(Person{p.email, p.id, token}).status, 401) << "a signed-out session's token";
    }
}

TEST_F(RestConcurrency, EveryTableReadEndsItsSnapshotWhateverItAnswers)
{
    // A table read checks the session and reads its rows in one read
    // transaction; one left open would pin its connection to an old state,
    // and a later read on that connection would miss newer writes.
    const Person p = backend.newAccount("snapshot");
    const Person other = backend.newAccount("other");
    struct Case {
        std::string name;
        std::string method;
        std::string query;
        Headers extra;
        std::string token;   // empty: the person's own
        // Expected status of the request described by this case.
        int status;
    } cases[] = {
        {"plain", "GET", "select=name", {}, "", 200},
        {"exact count", "GET", "select=name", {{"Prefer", "count=exact"}}, "", 200},
        {"head", "HEAD", "select=name", {{"Prefer", "count=exact"}}, "", 200},
        {"unknown column", "GET", "select=no_such_column", {}, "", 400},
        {"range past the end", "GET", "select=name", {{"Prefer", "count=exact"}, {"Range", "1000-1001"}}, "", 416},
        {"bad token", "GET", "select=name", {}, "not-a-token", 401},
        {"single object of many", "GET", "select=name", {{"Accept", "application/vnd.pgrst.object+json"}}, "", 406},
    };
    // Counts the person's own rows; each case adds one row for the person and one for the other
    // account.
    int written = 0;
    for (int round = 0; round < 3; ++round)
        for (const auto &c : cases) {
            auto headers = backend.headers(c.token.empty() ? p.token : c.token);
            for (const auto &h : c.extra)
                headers.push_back(h);
            const auto r = backend.http().request(c.method, "/rest/v1/devices?" + c.query, {}, headers);
            EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
            // Writes by another account and by the person, then every
            // connection must see the person's newest row.
            const auto name = "d" + std::to_string(++written);
            // The other account writes first, so a read that counted its rows or missed the
            // person's later row would fail the size check below.
            ASSERT_EQ(backend.http().postJson("/rest/v1/devices", device(name + "o"), backend.headers(other.token)).status, 201);
            ASSERT_EQ(backend.http().postJson("/rest/v1/devices", device(name), backend.headers(p.token)).status, 201);
            // Four back-to-back reads must all agree, not just the first one after the write.
            for (int i = 0; i < 4; ++i) {
                const auto rows = readDevices(p).json();
                // written equals the number of cases run so far, e.g. 10 after the third case of
                // round 1.
                ASSERT_EQ(rows.size(), static_cast<std::size_t>(written)) << "after " << c.name;
                EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const json &row) { return row["name"] == name; })) << "after " << c.name;
            }
        }
}

TEST_F(RestConcurrency, ReadOnlyRpcsCannotWrite)
{
    const Person p = backend.newAccount("rpc");
    // Inserts a row for the caller and dereferences caller.userId, so it needs a signed-in caller,
    // which the token provides.
    const RpcFunction sneaky = [](SQLite::Database &db, const Caller &caller, const json &) -> json {
        SQLite::Statement ins(db, "INSERT INTO devices (user_id, device_id, name) VALUES (?, 'hw-sneaky', 'sneaky')");
        ins.bind(1, *caller.userId);
        ins.exec();
        return true;
    };
    // Registered as read-only, so the insert must fail when the RPC runs.
    backend.server().rest().registerRpc("test_sneaky_write", sneaky, std::vector<std::string>{}, RpcAccess::ReadOnly);
    const auto r = backend.http().postJson("/rest/v1/rpc/test_sneaky_write", json::object(), backend.headers(p.token));
    // Any error status passes; the exact code is not pinned, only that the call failed and left no
    // row.
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_TRUE(readDevices(p).json().empty());

    // The same function declared as writing does write.
    backend.server().rest().registerRpc("test_sneaky_write", sneaky, std::vector<std::string>{});
    EXPECT_EQ(backend.http().postJson("/rest/v1/rpc/test_sneaky_write", json::object(), backend.headers(p.token)).status, 200);
    // Exactly one row shows the insert committed once under writing access.
    EXPECT_EQ(readDevices(p).json().size(), 1u);
}

} // namespace
