/*
 * Reads a join payload's config.postgres_changes into Bindings and picks out the tokens a join or
 * an access_token message carries. readChannelConfig checks the list's shape and size, then for
 * each entry normalises its event, checks schema and table through the caller's lookup, parses any
 * filter and derives an id from the entry's JSON. A problem with the whole list sets `error` and
 * leaves everything else empty; a refused binding stays in the list, inactive, with `refusal`
 * holding a reason.
 */
#include "realtime/channel_config.h"

#include <cctype>

namespace velmora::server {

using json = nlohmann::json;

namespace {

// A missing key or a value that is not a string gives the fallback, so `"event": 5` reads as "*".
std::string textOf(const json &object, const char *key, std::string fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

} // namespace

ChannelConfig readChannelConfig(const json &payload, std::size_t bindingsPerChannel, const PublishedLookup &published)
{
    ChannelConfig out;
    const auto config = payload.is_object() ? payload.find("config") : payload.end();
    // A payload with no object `config` gives an empty result with no error and `asked` false.
    if (!payload.is_object() || config == payload.end() || !config->is_object())
        return out;
    const auto changes = config->find("postgres_changes");
    if (changes == config->end())
        return out;
    if (!changes->is_array()) {
        out.error = "MalformedChannelConfig: postgres_changes must be a list";
        return out;
    }
    // The platform's clients ask for a handful; each binding costs memory
    // for as long as the channel stays, and a look at every change.
    if (changes->size() > bindingsPerChannel) {
        out.error = "PostgresChangesLimitReached: Too many postgres_changes bindings on this channel (at most " + std::to_string(bindingsPerChannel) + ")";
        return out;
    }
    out.asked = !changes->empty();
    out.bindings.reserve(changes->size());
    for (const auto &params : *changes) {
        if (!params.is_object()) {
            // A non-object entry throws away the bindings already read and echoed, so the whole
            // join is refused.
            out = ChannelConfig{};
            out.error = "MalformedChannelConfig: each postgres_changes entry must be an object";
            return out;
        }
        Binding b;
        std::string event = textOf(params, "event", "*");
        for (auto &c : event)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Matching after upper-casing: "insert" becomes INSERT, while any other text such as
        // "truncate" becomes "*".
        b.event = (event == "INSERT" || event == "UPDATE" || event == "DELETE") ? event : "*";
        const std::string schema = textOf(params, "schema", "public");
        b.table = textOf(params, "table", {});
        const auto table = published(b.table);
        // The schema must be exactly "public"; a missing table name is looked up as an empty name.
        b.active = schema == "public" && table;
        // Each refused binding overwrites `refusal`, so only the last reason is kept.
        if (!b.active)
            out.refusal = "Unable to subscribe to changes with given parameters: the table " + schema + "." + b.table + " is not published";
        else
            b.anonReadable = table->allowAnon;
        if (const std::string filter = textOf(params, "filter", {}); !filter.empty()) {
            // On a table that is not published only the syntax is checked.
            const ColumnTypeOf anyText = [](const std::string &) -> std::optional<ColumnType> { return ColumnType::Text; };
            std::string error;
            // On an unpublished table anyText makes every column text, so only the syntax and the
            // `in` list are checked.
            b.filter = parseChangeFilter(filter, table ? table->columnType : anyText, error);
            if (!b.filter) {
                // A bad filter deactivates the binding even on a published table.
                b.active = false;
                out.refusal = error;
            }
        }
        // The same parameters give the same id, as on the platform.
        b.id = static_cast<std::int64_t>(std::hash<std::string>{}(params.dump(-1, ' ', false, json::error_handler_t::replace)) & 0x7fffffff);
        json e = params;
        e["id"] = b.id;
        out.echoed.push_back(std::move(e));
        out.bindings.push_back(std::move(b));
    }
    return out;
}

std::string joinToken(const json &payload, const std::string &socketToken)
{
    if (!payload.is_object())
        return socketToken;
    // access_token wins over user_token, but a non-string one falls through: {"access_token":
    // null, "user_token": "t"} gives "t".
    return textOf(payload, "access_token", textOf(payload, "user_token", socketToken));
}

std::optional<std::string> tokenUpdate(const json &payload, const std::string &current)
{
    if (!payload.is_object())
        return std::nullopt;
    const auto token = payload.find("access_token");
    if (token == payload.end() || !token->is_string())
        return std::nullopt;
    auto text = token->get<std::string>();
    // rfind at position 0 tests a prefix: a token beginning with "sb_" is ignored, as is a repeat
    // of the current one.
    if (text == current || text.rfind("sb_", 0) == 0)
        return std::nullopt;
    return text;
}

} // namespace velmora::server
