// A realtime socket's traffic: "<vsn query value>\n<text frame>". The
// version is read as the socket's query asks for it (both versions are
// tried when it names none), the frame as JSON with a body's bounds, then as
// a Phoenix message; a join's postgres_changes entries are read as the join
// reads them, their filters against a table of every column type.

#include "fuzz_support.h"

#include "realtime/change_filter.h"
#include "realtime/realtime_message.h"

#include <algorithm>
#include <cctype>
#include <functional>

using namespace velmora::server;
using nlohmann::json;

namespace {

std::string text(const json &object, const char *key, std::string fallback)
{
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : fallback;
}

void join(const Incoming &in)
{
    const json &payload = in.payload;
    FUZZ_CHECK(payload.is_object());
    text(payload, "access_token", text(payload, "user_token", {}));
    const json *config = payload.contains("config") && payload["config"].is_object() ? &payload["config"] : nullptr;
    const json *changes = config && config->contains("postgres_changes") ? &(*config)["postgres_changes"] : nullptr;
    if (!changes || !changes->is_array())
        return;
    for (const auto &params : *changes) {
        if (!params.is_object())
            return;
        auto event = text(params, "event", "*");
        std::transform(event.begin(), event.end(), event.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        text(params, "schema", "public");
        text(params, "table", {});
        if (const auto filter = text(params, "filter", {}); !filter.empty()) {
            std::string error;
            if (!parseChangeFilter(filter, velmora::fuzz::tableColumn, error))
                FUZZ_CHECK(!error.empty());
        }
        // The binding's id is a hash of its parameters as written.
        std::hash<std::string>{}(params.dump(-1, ' ', false, json::error_handler_t::replace));
        json echoed = params;
        echoed["id"] = 1;
        velmora::fuzz::useJson(echoed);
    }
}

void frame(Vsn vsn, std::string_view text)
{
    auto msg = velmora::fuzz::readOutsideJson(text);
    if (!msg)
        return;
    FUZZ_CHECK(velmora::fuzz::depthOf(*msg) <= velmora::server::kMaxJsonDepth);
    const auto in = decodeMessage(vsn, *msg);
    if (in && in->event == "phx_join")
        join(*in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [query, message] = velmora::fuzz::splitAt(input, '\n');
    if (const auto vsn = parseVsn(std::string(query))) {
        frame(*vsn, message);
    } else {
        frame(Vsn::V1, message);
        frame(Vsn::V2, message);
    }
    return 0;
}
