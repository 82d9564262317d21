// A realtime join's payload and the tokens a channel is handed:
// "<the socket's key or the channel's token>\n<payload JSON>". The payload
// is read as a client's message is (within the values the largest join
// needs), then as the join reads it (realtime/channel_config: the token,
// the postgres_changes config into bindings against two published tables,
// "t" of every column type and "open" that anyone may read) and as an
// `access_token` message.

#include "fuzz_support.h"

#include "realtime/channel_config.h"
#include "realtime/realtime_message.h"

using namespace velmora::server;
using nlohmann::json;

namespace {

constexpr std::size_t kBindingsPerChannel = 100;

std::optional<PublishedColumns> published(const std::string &name)
{
    if (name != "t" && name != "open")
        return std::nullopt;
    return PublishedColumns{name == "open", velmora::fuzz::tableColumn};
}

// Whether `value` is a text the payload holds under `key`.
bool named(const json &payload, const char *key, const std::string &value)
{
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() && it->get_ref<const std::string &>() == value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [token, text] = velmora::fuzz::splitAt(input, '\n');
    auto read = readJson(text, clientMessageLimits(kBindingsPerChannel));
    if (!read.ok() || !read.value.is_object())
        return 0;
    const json &payload = read.value;
    const std::string socketToken(token);

    const std::string joined = joinToken(payload, socketToken);
    FUZZ_CHECK(joined == socketToken || named(payload, "access_token", joined) || named(payload, "user_token", joined));

    const auto config = readChannelConfig(payload, kBindingsPerChannel, published);
    if (!config.error.empty()) {
        FUZZ_CHECK(config.bindings.empty() && config.echoed.empty() && config.refusal.empty());
    } else {
        FUZZ_CHECK(config.bindings.size() <= kBindingsPerChannel);
        FUZZ_CHECK(config.echoed.size() == config.bindings.size());
        FUZZ_CHECK(config.asked == !config.bindings.empty());
        bool refused = false;
        for (std::size_t i = 0; i < config.bindings.size(); ++i) {
            const Binding &b = config.bindings[i];
            FUZZ_CHECK(b.id >= 0 && b.id <= 0x7fffffff);
            FUZZ_CHECK(config.echoed[i].is_object() && config.echoed[i]["id"] == b.id);
            FUZZ_CHECK(b.event == "*" || b.event == "INSERT" || b.event == "UPDATE" || b.event == "DELETE");
            FUZZ_CHECK(!b.active || published(b.table));
            FUZZ_CHECK(!b.anonReadable || b.table == "open");
            FUZZ_CHECK(b.places() >= 1);
            refused = refused || !b.active;
        }
        FUZZ_CHECK(refused == !config.refusal.empty());
        velmora::fuzz::useJson(config.echoed);
    }

    if (const auto update = tokenUpdate(payload, socketToken)) {
        FUZZ_CHECK(*update != socketToken && update->rfind("sb_", 0) != 0);
        FUZZ_CHECK(named(payload, "access_token", *update));
    }
    return 0;
}
