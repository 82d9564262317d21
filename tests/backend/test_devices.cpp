// The `devices` table and its RPCs over real sockets: only one's own rows,
// user_id from the token, the account list `dud`, `dud_update_device`, the
// expired-token answer on a write and the second factor before a new device.

#include "backend_test.h"

#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Fixture for the devices table, reached through both the REST rows and the dud RPCs, with a fresh
// account for each role a test needs.
class Devices : public BackendTest {
protected:
    // Each call creates a separate account, so a test can play an owner and an outsider.
    Person newPerson() { return backend.newAccount("dev"); }

    // Builds a complete insert body with fixed values; the keys in extra are added or overwrite
    // defaults, for example user_id or created_at.
    static json deviceRow(const std::string &hardwareId, const std::string &name, const json &extra = json::object())
    {
        json row = {{"device_id", hardwareId}, {"name", name},      {"short_name", "PC"},       {"icon", "computer"},
                    {"color", "ff2196f3"},    {"platform", "linux"}, {"is_online", true},       {"push_enabled", true},
                    {"fcm_token", nullptr},   {"device_brand", "Unknown"}};
        for (const auto &[k, v] : extra.items())
            row[k] = v;
        return row;
    }

    HttpResult insert(const std::string &token, const json &row)
    {
        // The tests read the created row from the first element of the answer, r.json()[0].
        return backend.http().postJson("/rest/v1/devices", row, backend.returning(token));
    }

    // dud is sent no parameters, so the only thing telling it who is asking is the token.
    json dud(const std::string &token) { return expectJson(backend.rpc("dud", json::object(), token)); }

    // Answers the raw result, so tests check both the HTTP status and the success field
    // themselves.
    HttpResult update(const std::string &token, const json &params) { return backend.rpc("dud_update_device", params, token); }
};

TEST_F(Devices, OwnerComesFromTheTokenAndOthersSeeNothing)
{
    const auto a = newPerson();
    const auto b = newPerson();
    // A body naming another user is written for the caller all the same.
    const auto r = insert(a.token, deviceRow("hw-a", "Desk", {{"user_id", b.id}}));
    ASSERT_EQ(r.status, 201) << r.body;
    const auto row = r.json()[0];
    // user_id is a's id even though the body named b.
    EXPECT_EQ(row["user_id"], a.id);
    EXPECT_EQ(row["is_online"], true);

    // For b, both the table listing and dud come back empty.
    EXPECT_EQ(backend.http().get("/rest/v1/devices?select=id", backend.headers(b.token)).json(), json::array());
    EXPECT_EQ(dud(b.token)["devices"], json::array());
    // b can neither change nor delete a's row.
    const auto patch = backend.http().request("PATCH", "/rest/v1/devices?id=eq." + row["id"].get<std::string>(),
                                              json{{"name", "Mine"}}.dump(), backend.returning(b.token));
    // An outsider's PATCH and DELETE are not errors; their filter simply matches no row visible to
    // b, so each answers an empty array.
    EXPECT_EQ(patch.json(), json::array()) << patch.body;
    const auto del = backend.http().request("DELETE", "/rest/v1/devices?id=eq." + row["id"].get<std::string>(), {}, backend.returning(b.token));
    EXPECT_EQ(del.json(), json::array()) << del.body;
    const auto upd = update(b.token, {{"p_device_id", row["id"]}, {"p_name", "Mine"}, {"p_short_name", nullptr}, {"p_icon", nullptr},
                                      {"p_color", nullptr}, {"p_push_enabled", false}});
    // The RPC answers 200 with success false rather than an error status when the row is not the
    // caller's.
    EXPECT_EQ(upd.status, 200);
    EXPECT_EQ(upd.json()["success"], false);

    const auto list = dud(a.token)["devices"];
    ASSERT_EQ(list.size(), 1u);
    // a's row keeps its name and push setting, so nothing b sent took effect.
    EXPECT_EQ(list[0]["name"], "Desk");
    EXPECT_EQ(list[0]["push_enabled"], true);
}

// One computer, one row: a second row for the same account and hardware id
// is refused as a duplicate key; the same computer in another account, and
// another computer, are rows of their own.
TEST_F(Devices, OneRowPerComputerAndAccount)
{
    const auto a = newPerson();
    const auto b = newPerson();
    ASSERT_EQ(insert(a.token, deviceRow("hw-1", "Desk")).status, 201);
    const auto twice = insert(a.token, deviceRow("hw-1", "Desk again"));
    EXPECT_EQ(twice.status, 409) << twice.body;
    // 23505 is the PostgreSQL unique-violation code; the message names the constraint on user_id
    // and device_id.
    EXPECT_EQ(twice.json()["code"], "23505");
    EXPECT_EQ(twice.json()["message"], "duplicate key value violates unique constraint \"devices_user_id_device_id_key\"");
    // The same hardware id under b is a different pair and is accepted.
    ASSERT_EQ(insert(b.token, deviceRow("hw-1", "Their desk")).status, 201);
    const auto other = insert(a.token, deviceRow("hw-2", "Laptop"));
    ASSERT_EQ(other.status, 201);
    const auto moved = backend.http().request("PATCH", "/rest/v1/devices?id=eq." + other.json()[0]["id"].get<std::string>(),
                                              json{{"device_id", "hw-1"}}.dump(), backend.returning(a.token));
    // Changing an existing row's device_id to one the account already has also breaks the pair
    // rule and answers 409.
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(dud(a.token)["devices"].size(), 2u);
}

TEST_F(Devices, SignedOutCallersAreRefused)
{
    // No token at all on the RPC, then the public anon key in place of a user token on an insert:
    // both are answered 401.
    const auto anon = backend.http().postJson("/rest/v1/rpc/dud", json::object(), backend.headers());
    EXPECT_EQ(anon.status, 401) << anon.body;
    const auto ins = insert(backend.anonKey(), deviceRow("hw", "X"));
    EXPECT_EQ(ins.status, 401) << ins.body;
}

TEST_F(Devices, ListIsNewestFirstWithUndatedRowsLast)
{
    const auto a = newPerson();
    // The +02:00 time below is 08:00 UTC on a later date, so "New" sorts first and comes back
    // rewritten in UTC with microseconds.
    ASSERT_EQ(insert(a.token, deviceRow("hw-1", "Old", {{"created_at", "2026-01-01T10:00:00Z"}})).status, 201);
    ASSERT_EQ(insert(a.token, deviceRow("hw-2", "Undated", {{"created_at", nullptr}})).status, 201);
    ASSERT_EQ(insert(a.token, deviceRow("hw-3", "New", {{"created_at", "2026-06-01T10:00:00+02:00"}})).status, 201);
    const auto list = dud(a.token)["devices"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "New");
    EXPECT_EQ(list[0]["created_at"], "2026-06-01T08:00:00.000000+00:00");
    EXPECT_EQ(list[1]["name"], "Old");
    EXPECT_EQ(list[2]["name"], "Undated");
    EXPECT_TRUE(list[2]["created_at"].is_null());
    // These keys must be present even when the insert never set them, as with device_model and
    // system_version.
    for (const char *key : {"id", "device_id", "short_name", "platform", "device_model", "system_version", "is_online", "icon", "color", "push_enabled"})
        EXPECT_TRUE(list[0].contains(key)) << key;
}

TEST_F(Devices, UpdateChangesOnlyWhatIsGiven)
{
    const auto a = newPerson();
    const auto id = insert(a.token, deviceRow("hw-1", "Desk")).json()[0]["id"].get<std::string>();
    // Push alone: every other value stays.
    auto r = update(a.token, json{{"p_device_id", id}, {"p_name", nullptr}, {"p_short_name", nullptr}, {"p_icon", nullptr}, {"p_color", nullptr},
                                  {"p_push_enabled", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["success"], true);
    auto row = dud(a.token)["devices"][0];
    EXPECT_EQ(row["push_enabled"], false);
    EXPECT_EQ(row["name"], "Desk");
    EXPECT_EQ(row["color"], "ff2196f3");

    // Every parameter is given, so every field changes.
    r = update(a.token, json{{"p_device_id", id}, {"p_name", "Studio"}, {"p_short_name", "ST"}, {"p_icon", "laptop"}, {"p_color", "ff4caf50"},
                         {"p_push_enabled", true}});
    EXPECT_EQ(r.json()["success"], true) << r.body;
    row = dud(a.token)["devices"][0];
    EXPECT_EQ(row["name"], "Studio");
    EXPECT_EQ(row["short_name"], "ST");
    EXPECT_EQ(row["icon"], "laptop");
    EXPECT_EQ(row["color"], "ff4caf50");
    EXPECT_EQ(row["push_enabled"], true);

    // Bad input is refused and changes nothing.
    struct Case {
        json params;
        int status;
    };
    // Uppercase hex colour, a colour one digit short, a numeric name, a string for a boolean, a
    // device id that is no UUID, and no device id at all.
    const std::vector<Case> bad = {
        {json{{"p_device_id", id}, {"p_color", "FF4CAF50"}}, 400},
        {json{{"p_device_id", id}, {"p_color", "ff4caf5"}}, 400},
        {json{{"p_device_id", id}, {"p_name", 5}}, 400},
        {json{{"p_device_id", id}, {"p_push_enabled", "yes"}}, 400},
        {json{{"p_device_id", "not-a-uuid"}, {"p_name", "X"}}, 400},
        {json{{"p_name", "X"}}, 400},
    };
    for (const auto &c : bad)
        EXPECT_EQ(update(a.token, c.params).status, c.status) << c.params.dump();
    // None of the refused calls changed the row.
    EXPECT_EQ(dud(a.token)["devices"][0]["name"], "Studio");
    EXPECT_EQ(dud(a.token)["devices"][0]["color"], "ff4caf50");
}

TEST_F(Devices, AnExpiredTokenOnAWriteAnswersJwtExpired)
{
    const auto a = newPerson();
    // Moving the server clock two hours ahead makes the token from newPerson expire before this
    // write.
    backend.advanceClock(std::chrono::hours(2));
    const auto r = insert(a.token, deviceRow("hw-1", "Desk"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["code"], "PGRST303");
    EXPECT_EQ(r.json()["message"], "JWT expired");
}

TEST_F(Devices, WithAVerifiedAuthenticatorOnlyASecondFactorSessionRegisters)
{
    const auto a = newPerson();
    // A new TOTP factor starts unverified, so the insert below still succeeds with the ordinary
    // session.
    const auto enrol = backend.http().postJson("/auth/v1/factors", {{"factor_type", "totp"}, {"friendly_name", "Phone"}}, backend.headers(a.token));
    ASSERT_EQ(enrol.status, 200) << enrol.body;
    const auto factor = enrol.json();
    // An unverified factor asks for nothing more.
    ASSERT_EQ(insert(a.token, deviceRow("hw-1", "First")).status, 201);

    // Verifying answers a new access token for the second-factor session, used for the insert
    // further down.
    const auto verify = verifyFactor(a.token, factor["id"], factor["totp"]["secret"]);
    ASSERT_EQ(verify.status, 200) << verify.body;

    // A password-only session of the same account is refused ...
    const auto aal1 = backend.signIn(a.email)["access_token"].get<std::string>();
    const auto refused = insert(aal1, deviceRow("hw-2", "Second"));
    EXPECT_EQ(refused.status, 403) << refused.body;
    // 42501 is the PostgreSQL insufficient-privilege code.
    EXPECT_EQ(refused.json()["code"], "42501");
    // ... yet still reads and changes its existing devices.
    EXPECT_EQ(dud(aal1)["devices"].size(), 1u);
    // The session that passed the factor registers.
    EXPECT_EQ(insert(verify.json()["access_token"], deviceRow("hw-2", "Second")).status, 201);
    // The password-only session now lists 2 rows, because the second-factor session wrote for the
    // same account.
    EXPECT_EQ(dud(aal1)["devices"].size(), 2u);
}

} // namespace
