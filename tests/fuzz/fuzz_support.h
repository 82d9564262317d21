#pragma once

// What every fuzz target shares: the entry point libFuzzer (or our own
// driver, driver.cpp) calls, the road by which the backend reads JSON from
// outside, and the checks of what such a value may be.

#include "db/sql_values.h"
#include "core/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace velmora::fuzz {

// Outside text read as JSON the way the backend reads it (server::readJson,
// its bounds): nullopt when the server would refuse or drop it. Every target
// that meets JSON reads it through this one call.
std::optional<nlohmann::json> readOutsideJson(std::string_view text);

// How deeply `value` nests arrays and objects (a scalar is 0), counted
// without recursion.
std::size_t depthOf(const nlohmann::json &value);

// What the services do with a value they read: copy it, compare it, write it
// and read what was written. Aborts when the written text does not read back
// as the same value.
void useJson(const nlohmann::json &value);

// Every column type, and a table with a column of each: id and user_id
// (uuid), name (text), count (bigint), ratio (double), flag (boolean), data
// (jsonb), created_at (timestamptz).
inline constexpr server::ColumnType kColumnTypes[] = {server::ColumnType::Text, server::ColumnType::Integer, server::ColumnType::Real,
                                                      server::ColumnType::Boolean, server::ColumnType::Json, server::ColumnType::Uuid,
                                                      server::ColumnType::Timestamp};
std::optional<server::ColumnType> tableColumn(const std::string &name);

// Splits the input at the first `separator`: what comes before and after
// (everything and nothing when there is none).
std::pair<std::string_view, std::string_view> splitAt(std::string_view text, char separator);

// Called before a broken check aborts (our driver keeps the input there;
// libFuzzer keeps it on the abort).
inline void (*onBrokenCheck)() = nullptr;

[[noreturn]] inline void failCheck(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
    if (onBrokenCheck)
        onBrokenCheck();
    std::abort();
}

} // namespace velmora::fuzz

// A property every input must keep; breaking it is a finding, as a crash is.
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::velmora::fuzz::failCheck(#condition, __FILE__, __LINE__))

#define FUZZ_TARGET_TEXT(name) std::string_view name(reinterpret_cast<const char *>(data), size)
