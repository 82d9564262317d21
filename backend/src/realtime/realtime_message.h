#pragma once

// A realtime client's messages as they arrive: the protocol version its
// socket asked for, and each text frame, once parsed as JSON, read as a
// Phoenix message. Nothing here looks at a channel or an account.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmora::server {

// Protocol versions: 1.0.0 frames are objects, 2.0.0 frames arrays.
enum class Vsn { V1, V2 };

// The version a `vsn` query value asks for, matched as the platform's
// server does (1.0.x or 2.0.x); nullopt for anything else.
std::optional<Vsn> parseVsn(const std::string &text);

// One message from a client, in either version.
struct Incoming {
    std::string topic;
    std::string event;
    nlohmann::json payload;   // always an object
    nlohmann::json ref;
    nlohmann::json joinRef;
};

// A client's frame as a message; nullopt when it is not one (dropped).
// 1.0.0: {"topic", "event", "payload", "ref"} all present, "join_ref"
// optional; 2.0.0: exactly [join_ref, ref, topic, event, payload]. Takes
// the parts it keeps out of `msg`.
std::optional<Incoming> decodeMessage(Vsn vsn, nlohmann::json &msg);

} // namespace velmora::server
