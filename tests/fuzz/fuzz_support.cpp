#include "fuzz_support.h"

#include "server/http_types.h"
#include "server/server.h"

#include <map>
#include <utility>
#include <vector>

namespace velmora::fuzz {

using nlohmann::json;

std::size_t maxJsonDepth()
{
    return server::ServerOptions{}.maxJsonDepth;
}

std::size_t maxJsonValues()
{
    return server::ServerOptions{}.maxJsonValues;
}

std::optional<json> readOutsideJson(std::string_view text)
{
    // As Server::Impl::handle reads a body: the bounds hold for a text that
    // starts (after white space) as an array or an object, then it is parsed.
    const auto first = text.find_first_not_of(" \t\r\n");
    const bool looksJson = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
    if (looksJson && server::jsonWithinBounds(text, maxJsonDepth(), maxJsonValues()) != server::JsonBounds::Within)
        return std::nullopt;
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::size_t depthOf(const json &value)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const json *, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto &child : *v)
            pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

void useJson(const json &value)
{
    const json copy = value;
    FUZZ_CHECK(copy == value);
    const auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto again = json::parse(text, nullptr, false);
    FUZZ_CHECK(!again.is_discarded());
    FUZZ_CHECK(again == value);
}

std::optional<server::ColumnType> tableColumn(const std::string &name)
{
    using server::ColumnType;
    static const std::map<std::string, ColumnType, std::less<>> kColumns = {
        {"id", ColumnType::Uuid},       {"user_id", ColumnType::Uuid}, {"name", ColumnType::Text},
        {"count", ColumnType::Integer}, {"ratio", ColumnType::Real},   {"flag", ColumnType::Boolean},
        {"data", ColumnType::Json},     {"created_at", ColumnType::Timestamp}};
    const auto it = kColumns.find(name);
    return it == kColumns.end() ? std::nullopt : std::optional<ColumnType>(it->second);
}

std::pair<std::string_view, std::string_view> splitAt(std::string_view text, char separator)
{
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

} // namespace velmora::fuzz
