/*
 * Gives the fuzz targets one way to read outside JSON, through server::readJson with its default
 * bounds, and the checks such a value faces: how deep it nests, and whether it survives copying,
 * comparison, writing and reading back. A fixed column map and a first-separator split supply the
 * targets' test table and two-part inputs. The column map is built once, on first use.
 */
#include "fuzz_support.h"

#include "core/json_reader.h"

#include <map>
#include <utility>
#include <vector>

namespace velmora::fuzz {

using nlohmann::json;

std::optional<json> readOutsideJson(std::string_view text)
{
    auto read = server::readJson(text);
    if (!read.ok())
        return std::nullopt;
    return std::move(read.value);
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
        // A structured node sits one below its parent's level, so [[1]] gives 2 and a scalar alone
        // gives 0.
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
    // The replace handler keeps dump from throwing on invalid UTF-8 in a string.
    const auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto again = server::readJson(text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value == value);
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
    // With no separator the whole text is the first part and the second is empty.
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

} // namespace velmora::fuzz
