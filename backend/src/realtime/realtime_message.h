#pragma once

// A realtime client's messages as they arrive: the protocol version its
// socket asked for, and each text frame, once parsed as JSON, read as a
// Phoenix message. Nothing here looks at a channel or an account.

#include "core/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// The bounds a client's message is read within. The largest message the
// protocol has is a join carrying the most bindings a channel may hold:
// each binding an object of at most seven members (the four read, event,
// schema, table and filter, and room for a few a client adds), the rest of
// the message (its envelope, the token, the broadcast, presence and private
// settings) fewer than 64 values. Nothing a client may send needs more, and
// reading stops at the first value past them.
JsonLimits clientMessageLimits(std::size_t bindingsPerChannel);

// A client's text frame read as a message within `limits`: nullopt when it
// is not one (dropped), and then `fault` names the bound it passed, if any
// (the socket is closed for it).
std::optional<Incoming> readClientMessage(Vsn vsn, std::string_view text, const JsonLimits &limits, JsonFault &fault);

} // namespace velmora::server
