/*
 * Sets up a fresh in-memory SQLite database with four test tables, puts a RestEngine with a fixed
 * clock and per-table row rules over it, and gives tests helpers to build callers, send requests
 * and read the answers back as JSON. Tests derive from RestFixture, and its SetUp must run before
 * any request because it creates the schema, the engine and the table registrations every call
 * goes through. call fills a RestRequest, hands it to the engine's handle and parses any non-empty
 * body. get, snapshot and addNote are built on call, so every request, seeding included, takes the
 * same path.
 */
#pragma once

// In-process REST engine over an in-memory database with a few test tables:
//   notes    - owned rows (user_id), unique (user_id, title)
//   pairs    - a relation both of its users see (requester_id / addressee_id)
//   profiles - one row per user keyed by the user's id (upserts)
//   notices  - readable by anyone, signed out included; nobody may write

#include "db/database.h"
#include "rest/rest_engine.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velmora::server::testing {

// The fixed ids are in UUID form, so they fit the uuid owner columns.
inline const std::string alice = "11111111-1111-4111-8111-111111111111";
inline const std::string bob = "22222222-2222-4222-8222-222222222222";
inline const std::string carol = "33333333-3333-4333-8333-333333333333";

inline Caller userCaller(const std::string &id)
{
    Caller caller;
    caller.role = "authenticated";
    caller.userId = id;
    caller.email = id.substr(0, 4) + "@example.test";
    caller.aal = "aal1";
    return caller;
}

// An anon caller carries only a role, with no user id or email.
inline Caller anonCaller()
{
    Caller caller;
    caller.role = "anon";
    return caller;
}

// The service role is what snapshot and addNote use to read and write across all owners.
inline Caller serviceCaller()
{
    Caller caller;
    caller.role = "service_role";
    return caller;
}

struct Reply {
    // status, headers and raw are copied as the engine returned them; body is their parsed form.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw;
    nlohmann::json body;   // parsed raw, null when empty

    // Names must match exactly, case included, and the first match wins. "(none)" marks a missing
    // header, so it cannot be taken for an empty value.
    std::string header(const std::string &name) const
    {
        for (const auto &[key, value] : headers)
            if (key == name)
                return value;
        return "(none)";
    }
};

class RestFixture : public ::testing::Test {
protected:
    // Column types use PostgreSQL-style names on a SQLite connection; configureDatabase runs on
    // the connection before this text is executed. notices gets its single row here, while the
    // other tables start empty.
    static constexpr const char *schema = R"sql(
        CREATE TABLE notes (
            id uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
            user_id uuid NOT NULL,
            title text NOT NULL,
            body text,
            rank integer,
            score double precision,
            done boolean NOT NULL DEFAULT 0,
            tags jsonb,
            created_at timestamptz NOT NULL DEFAULT (now()),
            UNIQUE (user_id, title)
        );
        CREATE TABLE pairs (
            id uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
            requester_id uuid NOT NULL,
            addressee_id uuid NOT NULL,
            status text NOT NULL DEFAULT 'pending',
            is_pinned boolean
        );
        CREATE TABLE profiles (
            id uuid PRIMARY KEY,
            email text,
            first_name text,
            updated_at timestamptz
        );
        CREATE TABLE notices (
            id integer PRIMARY KEY,
            message text
        );
        INSERT INTO notices VALUES (1, 'maintenance tonight');
    )sql";

    // gtest builds a new fixture for each test, so every test starts with its own empty database.
    SQLite::Database db{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    std::unique_ptr<RestEngine> engine;

    void SetUp() override
    {
        configureDatabase(db);
        db.exec(schema);
        engine = std::make_unique<RestEngine>(db);
        // A fixed clock gives the same result on every run for any time the engine reads.
        engine->setClock([] { return std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{3} + std::chrono::minutes{4}
                                     + std::chrono::seconds{5}; });
        // notes ties all four rule expressions to the caller's id through :uid.
        engine->registerTable({"notes",
                               {"user_id = :uid", "user_id = :uid", "user_id = :uid", "user_id = :uid"},
                               {"user_id"}});
        // pairs uses one condition over both user columns in three slots and limits the second
        // slot to the requester.
        engine->registerTable({"pairs",
                               {"requester_id = :uid OR addressee_id = :uid", "requester_id = :uid",
                                "requester_id = :uid OR addressee_id = :uid", "requester_id = :uid OR addressee_id = :uid"},
                               {"requester_id"}});
        // profiles passes std::nullopt in its fourth slot, unlike the other tables.
        engine->registerTable({"profiles", {"id = :uid", "id = :uid", "id = :uid", std::nullopt}, {"id"}});
        // A select expression of "1" is true for every row, and allowAnon lets signed-out callers
        // read; no other rule is set.
        RowRule everyoneReads;
        everyoneReads.select = "1";
        everyoneReads.allowAnon = true;
        engine->registerTable({"notices", everyoneReads, {}});
    }

    Reply call(const std::string &method, const std::string &path, const std::string &query, const Caller &caller,
               const std::string &body = {}, std::map<std::string, std::string> headers = {})
    {
        RestRequest request;
        request.method = method;
        request.path = path;
        request.rawQuery = query;
        request.headers = std::move(headers);
        request.body = body;
        request.caller = caller;
        RestResponse response = engine->handle(request);
        Reply reply;
        reply.status = response.status;
        reply.headers = response.headers;
        reply.raw = response.body;
        // Only a non-empty body is parsed, so a 204 leaves body null. A body that is not JSON
        // throws here and fails the calling test.
        if (!response.body.empty())
            reply.body = nlohmann::json::parse(response.body);
        return reply;
    }

    Reply get(const std::string &path, const std::string &query, const Caller &caller, std::map<std::string, std::string> headers = {})
    {
        return call("GET", path, query, caller, {}, std::move(headers));
    }

    // Every row of a table as stored, for "nothing changed" checks.
    std::string snapshot(const std::string &table)
    {
        // The service role sees every owner's rows, and ordering by id fixes the row order.
        // Comparing the raw text therefore catches any added, removed or edited row.
        return get(table, "order=id", serviceCaller()).raw;
    }

    // Inserts a note for `owner` through the engine and answers its id.
    std::string addNote(const std::string &owner, nlohmann::json row)
    {
        // The owner is set here, so callers pass only the other columns. return=representation
        // makes the insert echo the row so its generated id can be read; at() throws if the row is
        // missing.
        row["user_id"] = owner;
        auto reply = call("POST", "notes", "", serviceCaller(), row.dump(), {{"prefer", "return=representation"}});
        EXPECT_EQ(reply.status, 201) << reply.raw;
        return reply.body.at(0).at("id").get<std::string>();
    }
};

// The values of one key over the rows of a JSON array answer, in order.
inline std::vector<std::string> column(const nlohmann::json &rows, const std::string &key)
{
    // Strings are unwrapped and other values are dumped as JSON text, so rank 1 gives "1" and a
    // null gives "null".
    std::vector<std::string> out;
    for (const auto &row : rows)
        out.push_back(row.at(key).is_string() ? row.at(key).get<std::string>() : row.at(key).dump());
    return out;
}

} // namespace velmora::server::testing
