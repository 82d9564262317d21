// A realtime socket's traffic: "<vsn query value>\n<text frame>". The
// version is read as the socket's query asks for it (both versions are
// tried when it names none), the frame as JSON with a body's bounds, then as
// a Phoenix message; a join's postgres_changes entries are read by the
// join's own reading (realtime/channel_config), their filters against a
// table of every column type.

#include "fuzz_support.h"

#include "realtime/channel_config.h"
#include "realtime/realtime_message.h"

using namespace velmora::server;
using nlohmann::json;

namespace {

void join(const Incoming &in)
{
    FUZZ_CHECK(in.payload.is_object());
    joinToken(in.payload, {});
    const auto config = readChannelConfig(in.payload, 100, [](const std::string &) {
        return std::optional<PublishedColumns>(PublishedColumns{false, velmora::fuzz::tableColumn});
    });
    FUZZ_CHECK(config.echoed.size() == config.bindings.size());
    velmora::fuzz::useJson(config.echoed);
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
