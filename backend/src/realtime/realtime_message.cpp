/*
 * Turns a socket's raw text into protocol messages: parseVsn picks the frame shape from the query,
 * readClientMessage parses a frame as bounded JSON and hands it to decodeMessage, which moves its
 * parts into an Incoming for either shape, and clientMessageLimits sizes those bounds from the
 * per-channel binding cap.
 */
#include "realtime/realtime_message.h"

#include <string_view>
#include <utility>

namespace velmora::server {

using json = nlohmann::json;

std::optional<Vsn> parseVsn(const std::string &text)
{
    const auto numeric = [](std::string_view part) { return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos; };
    // A version matches only as its prefix plus a nonempty run of digits: "2.0.0" and "2.0.17"
    // pass, while "2.0." or "2.0.0-rc" give nullopt; an absent value counts as 1.0.
    const auto patch = [&](std::string_view prefix) { return text.rfind(prefix, 0) == 0 && numeric(std::string_view(text).substr(prefix.size())); };
    if (text.empty() || patch("1.0."))
        return Vsn::V1;
    if (patch("2.0."))
        return Vsn::V2;
    return std::nullopt;
}

std::optional<Incoming> decodeMessage(Vsn vsn, json &msg)
{
    Incoming in;
    json *topic = nullptr, *event = nullptr, *payload = nullptr;
    if (vsn == Vsn::V1) {
        if (!msg.is_object() || !msg.contains("topic") || !msg.contains("event") || !msg.contains("payload") || !msg.contains("ref"))
            return std::nullopt;
        topic = &msg["topic"];
        event = &msg["event"];
        payload = &msg["payload"];
        in.ref = std::move(msg["ref"]);
        if (auto it = msg.find("join_ref"); it != msg.end())
            in.joinRef = std::move(*it);
    } else {
        if (!msg.is_array() || msg.size() != 5)
            return std::nullopt;
        in.joinRef = std::move(msg[0]);
        in.ref = std::move(msg[1]);
        topic = &msg[2];
        event = &msg[3];
        payload = &msg[4];
    }
    if (!topic->is_string() || !event->is_string())
        return std::nullopt;
    in.topic = topic->get<std::string>();
    in.event = event->get<std::string>();
    // Any payload that is not an object, null included, is replaced by an empty one.
    in.payload = payload->is_object() ? std::move(*payload) : json::object();
    return in;
}

JsonLimits clientMessageLimits(std::size_t bindingsPerChannel)
{
    constexpr std::size_t kOutsideBindings = 64;
    constexpr std::size_t kPerBinding = 1 + 2 * 7;   // the object, seven names and values
    // With 100 bindings a channel, the bound is 64 + 15 × 100 = 1564 values.
    return {kMaxJsonDepth, kOutsideBindings + kPerBinding * bindingsPerChannel};
}

std::optional<Incoming> readClientMessage(Vsn vsn, std::string_view text, const JsonLimits &limits, JsonFault &fault)
{
    auto read = readJson(text, limits);
    // A frame that merely fails to parse leaves `fault` at None and is dropped quietly.
    fault = read.overBound() ? read.fault : JsonFault::None;
    if (!read.ok())
        return std::nullopt;
    return decodeMessage(vsn, read.value);
}

} // namespace velmora::server
