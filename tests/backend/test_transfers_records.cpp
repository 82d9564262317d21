// Transfer records over real sockets: creation with its device and object
// checks, notification rows per target device with the payload keys the
// receiving desktop reads, target statuses, the history RPC `tud` (pages,
// month filter, usage) and the row rules of the tables.

#include "test_transfers_fixture.h"

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Adds two helpers to the fixture; each test starts from SetUp's fresh accounts, alice with
// devices Laptop, Phone and Desk (indexes 0 to 2) and bob with one Tablet.
class TransferRecords : public TransfersTest {
protected:
    // Reads a table as the given account; target holds the table name and its query string, so
    // filters such as id=eq.X decide the rows, and the answer holds only rows that account may
    // see.
    HttpResult rest(const Account &a, const std::string &target)
    {
        return backend.http().get("/rest/v1/" + target, backend.headers(a.token));
    }

    // Builds a notification as sent from alice's first device, naming two files joined by " | ".
    // The stored row data checked later renames these keys to camelCase.
    json notificationBody(const std::string &transferId, const std::vector<std::string> &targets)
    {
        return {{"target_device_ids", targets},
                {"transfer_id", transferId},
                {"sender_name", "alice"},
                {"kind", "file"},
                {"content", "a.pdf | b.png"},
                {"file_name", "a.pdf | b.png"},
                {"text_payload", nullptr},
                {"origin_device_id", alice.devices[0].hardwareId},
                {"title", "New File"},
                {"body", "From alice: a.pdf | b.png"}};
    }
};

TEST_F(TransferRecords, CreateTransferStoresTheRecordForTheSender)
{
    // counter is shared by every upload in a test, so these two keys differ in their counter
    // segment even though both belong to alice.
    const auto k1 = uploadSingle(alice, "a.pdf", "pdf bytes");
    const auto k2 = uploadSingle(alice, "b.png", "png bytes");
    // Two stored keys joined by a comma make one r2_key; the targets are Phone and Desk, never the
    // origin device.
    const auto id = createTransfer(alice, {alice.devices[1].id, alice.devices[2].id}, "file", k1 + "," + k2, "a.pdf | b.png");
    ASSERT_FALSE(id.empty());

    // The client's lookup: its own transfer by id and sender.
    const auto r = rest(alice, "transfers?select=id,r2_key,file_name,file_size,kind,text_payload,sender_id,origin_device_id&id=eq." + id + "&sender_id=eq." + alice.uid);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json().size(), 1u);
    const auto row = r.json()[0];
    EXPECT_EQ(row["r2_key"], k1 + "," + k2);
    EXPECT_EQ(row["file_name"], "a.pdf | b.png");
    // 42 is the fixed size transferBody sends for non-text kinds, not the length of the uploaded
    // bytes, which is 9.
    EXPECT_EQ(row["file_size"], 42);
    EXPECT_EQ(row["kind"], "file");
    EXPECT_EQ(row["sender_id"], alice.uid);
    EXPECT_EQ(row["origin_device_id"], alice.devices[0].hardwareId);
    // Another account sees nothing of it.
    EXPECT_EQ(rest(bob, "transfers?id=eq." + id).json(), json::array());
    // The tables are written only through the functions.
    auto h = backend.headers(alice.token);
    h.emplace_back("Content-Type", "application/json");
    // A direct insert or update is refused with 403 even though the token is valid and the row
    // would be alice's own.
    EXPECT_EQ(backend.http().request("POST", "/rest/v1/transfers", json{{"kind", "text"}, {"expires_at", "2030-01-01T00:00:00Z"}}.dump(), h).status, 403);
    EXPECT_EQ(backend.http().request("PATCH", "/rest/v1/transfers?id=eq." + id, json{{"file_name", "x"}}.dump(), h).status, 403);

    // A text alone and an empty target list are both accepted.
    EXPECT_FALSE(createTransfer(alice, {}, "text").empty());
}

TEST_F(TransferRecords, CreateTransferRefusals)
{
    const auto mine = uploadSingle(alice, "mine.txt", "x");
    const auto bobs = uploadSingle(bob, "bobs.txt", "y");
    // A well-formed path in alice's own prefix whose counter 9 this test never reaches, so no
    // object exists there; that gives 400, where another user's key gives 403.
    const auto missing = "velmora/uploads/" + alice.uid + "/9/never-uploaded.txt";
    // Takes body by value, so each case is base with exactly one field replaced and base itself
    // stays unchanged.
    auto with = [&](json body, const char *key, json value) {
        body[key] = std::move(value);
        return body;
    };
    // A valid file transfer from Laptop to Phone; the call that follows the loop shows it is
    // accepted, so each refusal comes from its one changed field.
    const auto base = transferBody(alice, {alice.devices[1].id}, "file", mine, "mine.txt");
    const std::vector<Refusal> cases = {
        {"another user's device as target", with(base, "target_device_ids", json::array({bob.devices[0].id})), alice.token, 403},
        {"an unknown target", with(base, "target_device_ids", json::array({randomUuid()})), alice.token, 403},
        {"a target that is no id", with(base, "target_device_ids", json::array({17})), alice.token, 403},
        {"another user's device as origin", with(base, "origin_device_id", bob.devices[0].hardwareId), alice.token, 403},
        {"another user's object", with(base, "r2_key", bobs), alice.token, 403},
        {"one of two objects is another user's", with(base, "r2_key", mine + "," + bobs), alice.token, 403},
        {"an object never uploaded", with(base, "r2_key", missing), alice.token, 400},
        {"a file transfer without objects", with(base, "r2_key", nullptr), alice.token, 400},
        {"an unknown kind", with(base, "kind", "video"), alice.token, 400},
        {"a negative size", with(base, "file_size", -1), alice.token, 400},
        {"targets not a list", with(base, "target_device_ids", "x"), alice.token, 400},
        {"no origin", with(base, "origin_device_id", nullptr), alice.token, 400},
        {"no session", base, "", 401},
    };
    for (const auto &c : cases) {
        const auto r = call("create-transfer", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // A refused call must not hand back an id, whatever its status.
        EXPECT_FALSE(r.json().contains("transfer_id")) << c.what;
    }
    // Nothing was stored by any refusal.
    EXPECT_EQ(tud(alice, {{"p_limit", 100}, {"p_offset", 0}})["items"].size(), 0u);
    // Runs after the history check, so the empty history above is not hiding a base body that
    // would fail anyway.
    EXPECT_EQ(call("create-transfer", base, alice.token).status, 200);
}

TEST_F(TransferRecords, NotificationsWriteOneRowPerTargetWithThePayloadKeys)
{
    const auto key = uploadSingle(alice, "a.pdf", "x");
    const auto id = createTransfer(alice, {alice.devices[1].id, alice.devices[2].id}, "file", key, "a.pdf | b.png");
    // Both ids are targets of the transfer, so one notification id comes back for each.
    const auto r = call("notifications", notificationBody(id, {alice.devices[1].id, alice.devices[2].id}), alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["notification_ids"].size(), 2u);

    for (const auto &device : {alice.devices[1], alice.devices[2]}) {
        // Filters by the devices row id, the target id, not by the hardware id.
        const auto rows = rest(alice, "realtime_notifications?select=id,title,body,data,device_id,seen&device_id=eq." + device.id).json();
        ASSERT_EQ(rows.size(), 1u) << device.name;
        const auto &row = rows[0];
        EXPECT_TRUE(row["id"].is_string());
        EXPECT_EQ(row["title"], "New File");
        EXPECT_EQ(row["body"], "From alice: a.pdf | b.png");
        EXPECT_EQ(row["seen"], false);
        const json expected = {{"transferId", id},
                               {"kind", "file"},
                               {"content", "a.pdf | b.png"},
                               {"fileName", "a.pdf | b.png"},
                               {"originDeviceId", alice.devices[0].hardwareId},
                               {"deviceId", device.id},
                               {"senderName", "alice"}};
        // Exact equality, so data holds only these keys: deviceId is added per row, while title,
        // body, text_payload and the target list stay out of it.
        EXPECT_EQ(row["data"], expected);
    }
    // The sending device got none; bob sees none.
    EXPECT_EQ(rest(alice, "realtime_notifications?device_id=eq." + alice.devices[0].id).json().size(), 0u);
    EXPECT_EQ(rest(bob, "realtime_notifications").json().size(), 0u);
}

TEST_F(TransferRecords, NotificationRefusals)
{
    const auto id = createTransfer(alice, {alice.devices[1].id}, "text");
    const auto bobsTransfer = createTransfer(bob, {bob.devices[0].id}, "text");
    // A wrong device on alice's own transfer gives 403; a transfer the caller does not own gives
    // 404, the same answer as an id that does not exist.
    const std::vector<Refusal> cases = {
        {"a device that is not a target", notificationBody(id, {alice.devices[2].id}), alice.token, 403},
        {"another user's device", notificationBody(id, {bob.devices[0].id}), alice.token, 403},
        {"another user's transfer", notificationBody(bobsTransfer, {bob.devices[0].id}), alice.token, 404},
        {"someone else notifying for alice's transfer", notificationBody(id, {alice.devices[1].id}), bob.token, 404},
        {"an unknown transfer", notificationBody(randomUuid(), {alice.devices[1].id}), alice.token, 404},
        {"no session", notificationBody(id, {alice.devices[1].id}), "", 401},
    };
    for (const auto &c : cases) {
        const auto r = call("notifications", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    // Reads both accounts afterwards to show that no refusal wrote a row for either side.
    EXPECT_EQ(rest(alice, "realtime_notifications").json().size(), 0u);
    EXPECT_EQ(rest(bob, "realtime_notifications").json().size(), 0u);
}

TEST_F(TransferRecords, UpdateStatusFromSenderOnlyAndReflectedInHistory)
{
    const auto id = createTransfer(alice, {alice.devices[1].id, alice.devices[2].id}, "text");
    // Sends a per-target status for the one transfer made above, as the given account.
    auto status = [&](const Account &a, const std::string &device, const std::string &value) {
        return call("update-status", {{"transfer_id", id}, {"target_device_id", device}, {"status", value}}, a.token);
    };
    // Item 0 is the only transfer alice has in this test.
    auto overall = [&] { return tud(alice, {{"p_limit", 10}, {"p_offset", 0}})["items"][0]["overall_status"]; };

    EXPECT_EQ(overall(), "pending");
    ASSERT_EQ(status(alice, alice.devices[1].id, "completed").status, 200);
    // One of two targets completed and the other still pending reads as delivered.
    EXPECT_EQ(overall(), "delivered");
    ASSERT_EQ(status(alice, alice.devices[2].id, "opened").status, 200);
    // With Phone completed and Desk opened, the whole transfer reads as completed.
    EXPECT_EQ(overall(), "completed");

    // bob gets 404, not 403, for a transfer that is not his.
    EXPECT_EQ(status(bob, alice.devices[1].id, "declined").status, 404);
    EXPECT_EQ(status(alice, alice.devices[0].id, "declined").status, 404);   // not a target
    EXPECT_EQ(status(alice, bob.devices[0].id, "declined").status, 404);
    EXPECT_EQ(status(alice, alice.devices[1].id, "lost").status, 400);
    // An empty Account has an empty token, so call sends no Authorization header.
    EXPECT_EQ(status(Account{}, alice.devices[1].id, "declined").status, 401);
    // None of the refused calls above changed the result.
    EXPECT_EQ(overall(), "completed");

    const auto item = tud(alice, {{"p_limit", 10}, {"p_offset", 0}})["items"][0];
    // Targets are listed in the order they were given at creation, Phone then Desk.
    EXPECT_EQ(item["target_devices"][0]["status"], "completed");
    EXPECT_EQ(item["target_devices"][1]["status"], "opened");
}

TEST_F(TransferRecords, TudAnswersItemsPagesAndUsage)
{
    const auto key = uploadSingle(alice, "a.pdf", "12345");
    const auto fileId = createTransfer(alice, {alice.devices[1].id, alice.devices[2].id}, "file", key, "a.pdf");
    std::vector<std::string> ids{fileId};
    for (int i = 0; i < 4; ++i) {
        // Each text transfer is made one second after the one before, so created_at values differ
        // and the newest-first order is fixed.
        backend.advanceClock(std::chrono::seconds(1));
        ids.push_back(createTransfer(alice, {alice.devices[1].id}, "text"));
    }
    // bob's row must not count in alice's items or in her total.
    createTransfer(bob, {bob.devices[0].id}, "text");

    const auto all = tud(alice, {{"p_limit", 10000}, {"p_offset", 0}});
    ASSERT_EQ(all["items"].size(), 5u);
    // Newest first.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(all["items"][i]["id"], ids[4 - i]);
    EXPECT_EQ(all["pagination"]["has_more"], false);
    EXPECT_EQ(all["pagination"]["offset"], 0);
    // Matches transferHistoryDays = 5 set in SetUp.
    EXPECT_EQ(all["usage"]["history_days"], 5);

    // Newest first puts the oldest transfer, the file one, last at index 4.
    const auto file = all["items"][4];
    EXPECT_EQ(file["kind"], "file");
    EXPECT_EQ(file["file_name"], "a.pdf");
    EXPECT_EQ(file["file_size"], 42);
    EXPECT_EQ(file["target_count"], 2);
    // Target names joined by ", " in target order.
    EXPECT_EQ(file["target_device_name"], "Phone, Desk");
    EXPECT_EQ(file["target_devices"][0]["name"], "Phone");
    EXPECT_EQ(file["overall_status"], "pending");
    EXPECT_TRUE(file["created_at"].is_string());
    EXPECT_TRUE(file["expires_at"].is_string());
    // Comparing the strings orders the times only because both values share one timestamp format.
    EXPECT_GT(file["expires_at"].get<std::string>(), file["created_at"].get<std::string>());
    const auto text = all["items"][0];
    EXPECT_EQ(text["kind"], "text");
    EXPECT_EQ(text["text_payload"], "hello there");

    struct Page {
        int limit, offset;
        std::size_t count;
        bool more;
    };
    // Each row lists limit, offset, expected count and has_more over 5 rows; the values match
    // offset + returned < 5, e.g. {2,4} returns 1 and 4+1 is not below 5, while {0,0} returns
    // nothing yet 0 < 5 gives true.
    for (const auto &p : std::vector<Page>{{2, 0, 2, true}, {2, 2, 2, true}, {2, 4, 1, false}, {5, 0, 5, false}, {2, 9, 0, false}, {0, 0, 0, true}}) {
        const auto page = tud(alice, {{"p_limit", p.limit}, {"p_offset", p.offset}});
        ASSERT_EQ(page["items"].size(), p.count) << p.limit << "/" << p.offset;
        EXPECT_EQ(page["pagination"]["has_more"], p.more) << p.limit << "/" << p.offset;
        EXPECT_EQ(page["pagination"]["offset"], p.offset);
        // The true total of the account's rows, whatever the page asked for.
        EXPECT_EQ(page["pagination"]["total_count"], 5) << p.limit << "/" << p.offset;
        if (p.count > 0)
            EXPECT_EQ(page["items"][0]["id"], ids[4 - p.offset]);
    }
    // The query-string form of the call reads the same.
    const auto viaGet = backend.http().get("/rest/v1/rpc/tud?p_limit=1&p_offset=1", backend.headers(alice.token));
    ASSERT_EQ(viaGet.status, 200) << viaGet.body;
    EXPECT_EQ(viaGet.json()["items"][0]["id"], ids[3]);
    // Bad arguments are refused, and signed-out callers get nothing.
    auto h = backend.headers(alice.token);
    h.emplace_back("Content-Type", "application/json");
    // Refused in turn: a negative limit, a non-numeric limit, month 13 and a month given as a
    // number.
    for (const auto &bad : {json{{"p_limit", -1}}, json{{"p_limit", "ten"}}, json{{"p_limit", 5}, {"p_month", "2026-13-01"}}, json{{"p_limit", 5}, {"p_month", 7}}})
        EXPECT_EQ(backend.http().request("POST", "/rest/v1/rpc/tud", bad.dump(), h).status, 400) << bad.dump();
    // No token, so the call is anonymous.
    auto anon = backend.headers();
    anon.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(backend.http().request("POST", "/rest/v1/rpc/tud", json{{"p_limit", 5}}.dump(), anon).status, 401);
}

TEST_F(TransferRecords, TudMonthFilterAndExpiry)
{
    const auto early = createTransfer(alice, {alice.devices[1].id}, "text");
    const auto earlyAt = tud(alice, {{"p_limit", 1}, {"p_offset", 0}})["items"][0]["created_at"].get<std::string>();
    // No month is longer than 31 days, so 40 days always crosses into another month, and also
    // passes the 5 history days.
    backend.advanceClock(std::chrono::hours(24 * 40));
    // The token outlived the clock: sign in again.
    alice.token = backend.signIn(alice.session["user"]["email"].get<std::string>())["access_token"].get<std::string>();
    const auto late = createTransfer(alice, {alice.devices[1].id}, "text");
    const auto lateAt = tud(alice, {{"p_limit", 1}, {"p_offset", 0}})["items"][0]["created_at"].get<std::string>();
    // The first seven characters are the year and month, which the date checks below rely on.
    ASSERT_NE(earlyAt.substr(0, 7), lateAt.substr(0, 7));

    // The month filter takes the first day of the month as YYYY-MM-01.
    const auto earlyMonth = tud(alice, {{"p_limit", 50}, {"p_offset", 0}, {"p_month", earlyAt.substr(0, 7) + "-01"}});
    ASSERT_EQ(earlyMonth["items"].size(), 1u);
    EXPECT_EQ(earlyMonth["items"][0]["id"], early);
    // Past its history days and never completed.
    EXPECT_EQ(earlyMonth["items"][0]["overall_status"], "expired");

    const auto lateMonth = tud(alice, {{"p_limit", 50}, {"p_offset", 0}, {"p_month", lateAt.substr(0, 7) + "-01"}});
    ASSERT_EQ(lateMonth["items"].size(), 1u);
    EXPECT_EQ(lateMonth["items"][0]["id"], late);
    EXPECT_EQ(lateMonth["items"][0]["overall_status"], "pending");

    EXPECT_EQ(tud(alice, {{"p_limit", 50}, {"p_offset", 0}, {"p_month", "1999-01-01"}})["items"].size(), 0u);
    // total_count counts only rows inside the month filter, so an empty month reports 0, not 2.
    EXPECT_EQ(tud(alice, {{"p_limit", 50}, {"p_offset", 0}, {"p_month", "1999-01-01"}})["pagination"]["total_count"], 0);
    // Without a month both transfers come back, the expired one included.
    EXPECT_EQ(tud(alice, {{"p_limit", 50}, {"p_offset", 0}})["items"].size(), 2u);
}

} // namespace
