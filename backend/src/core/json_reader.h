#pragma once

// The one way the backend reads JSON it did not write: request bodies (with
// or without a UTF-8 byte-order mark), form fields, headers, token parts,
// realtime frames and the JSON values inside realtime and REST filters,
// test-control bodies, answers read by the operator commands, and JSON kept
// in the database and read again. Its entry point is readJson(text, limits);
// it never throws and any bytes are safe to hand it.
//
// The text is read in one pass that builds the value as it goes and stops at
// the first bound passed: nesting (arrays and objects) deeper than
// kMaxJsonDepth, or more than kMaxJsonValues values (objects, arrays,
// strings, member names, numbers and literals; built, each takes up to about
// 160 bytes however short its text). The parse itself does not recurse, and
// a value it returns is nested at most maxDepth deep, so copying, comparing,
// writing and freeing it (nlohmann's do recurse once a level) stay shallow;
// whatever the backend builds around such a value adds a few levels at most.
// No other code parses JSON (a test scans the sources for it).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::server {

inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = 100'000;

struct JsonLimits {
    std::size_t maxDepth = kMaxJsonDepth;
    std::size_t maxValues = kMaxJsonValues;
};

enum class JsonFault {
    None,
    Invalid,         // not one JSON value (empty, malformed, trailing text, a NUL byte, not UTF-8)
    TooDeep,         // nested deeper than the limit
    TooManyValues,   // more values than the limit
};

struct JsonRead {
    nlohmann::json value;   // null unless fault is None
    JsonFault fault = JsonFault::None;

    bool ok() const { return fault == JsonFault::None; }
    // True when a bound, not the text's form, refused it.
    bool overBound() const { return fault == JsonFault::TooDeep || fault == JsonFault::TooManyValues; }
};

// `text` (a leading UTF-8 byte-order mark skipped) as one JSON value, within
// `limits`.
JsonRead readJson(std::string_view text, const JsonLimits &limits = {});

// The reason a bound gives, as answers name it: "JSON nested deeper than 64
// levels", "JSON holds more than 100000 values"; for Invalid, "invalid JSON".
std::string jsonFaultMessage(JsonFault fault, const JsonLimits &limits = {});

} // namespace velmora::server
