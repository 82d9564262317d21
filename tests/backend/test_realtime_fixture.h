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
};

} // namespace velmora::server::testing
