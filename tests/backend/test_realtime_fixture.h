#pragma once

// The realtime tests' base: the transfer tests' accounts and devices, sockets
// to the realtime endpoint, and notification rows to be delivered on them.

#include "test_realtime_client.h"
#include "test_transfers_fixture.h"

#include <memory>
#include <string>

namespace velmora::server::testing {

// A binding of a channel to the notification rows of `device` (the change
// `event`: INSERT, UPDATE, DELETE or *).
inline nlohmann::json notificationBinding(const std::string &device, const std::string &event = "INSERT")
{
    return {{"event", event}, {"schema", "public"}, {"table", "realtime_notifications"}, {"filter", "device_id=eq." + device}};
}

class RealtimeTest : public TransfersTest {
protected:
    std::unique_ptr<WsClient> connect(WsClient::Options options = {})
    {
        return std::make_unique<WsClient>(backend.server().port(), backend.anonKey(), std::move(options));
    }

    // A text transfer to `device` and its notification row; answers the row id.
    std::string notify(const Account &a, const std::string &device, const std::string &title = "New Text")
    {
        const auto transfer = createTransfer(a, {device});
        const auto r = call("notifications",
                            {{"transfer_id", transfer}, {"target_device_ids", {device}}, {"sender_name", "alice"}, {"kind", "text"},
                             {"text_payload", "hello there"}, {"origin_device_id", a.devices[0].hardwareId}, {"title", title}, {"body", "From alice"}},
                            a.token);
        return expectJson(r)["notification_ids"][0].get<std::string>();
    }

    // A support ticket of `a`'s; answers its id.
    std::string openTicket(const Account &a)
    {
        const auto ticket = backend.http().postJson("/rest/v1/support_tickets",
                                                    {{"subject", "s"}, {"description", "d"}, {"category", "bug_report"}, {"attached_files", nlohmann::json::array()}},
                                                    backend.returning(a.token));
        EXPECT_EQ(ticket.status, 201) << ticket.body;
        return ticket.json()[0]["id"];
    }
    // A binding to the replies of `ticket` (the change `event`).
    static nlohmann::json replyBinding(const std::string &ticket, const std::string &event = "INSERT")
    {
        return nlohmann::json::array({{{"event", event}, {"schema", "public"}, {"table", "support_ticket_replies"}, {"filter", "ticket_id=eq." + ticket}}});
    }
    // `count` replies of `size` bytes (`fill` repeated) in one request, one transaction.
    void reply(const Account &a, const std::string &ticket, int count, std::size_t size, char fill = 'r')
    {
        nlohmann::json rows = nlohmann::json::array();
        for (int i = 0; i < count; ++i)
            rows.push_back({{"ticket_id", ticket}, {"message", std::string(size, fill)}});
        const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", rows, backend.headers(a.token));
        ASSERT_EQ(r.status, 201) << r.body;
    }
};

} // namespace velmora::server::testing
