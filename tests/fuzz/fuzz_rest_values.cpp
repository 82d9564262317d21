// Values from outside as the REST engine converts them for a column:
// "<text>\n<more>": the text as a filter operand of every type, as a
// timestamp, a UUID and a declared type name; the whole input as a JSON
// body value of every type; the first part as a value and the second as a
// like pattern.

#include "fuzz_support.h"

#include "rest/like_match.h"
#include "rest/rest_engine.h"
#include "db/sql_values.h"

using namespace velmora::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const auto [first, second] = velmora::fuzz::splitAt(input, '\n');
    const std::string text(first);
    for (const auto type : velmora::fuzz::kColumnTypes) {
        try {
            sqlFromText(text, type);
        } catch (const RestFailure &) {
        }
    }
    if (const auto time = normaliseTimestamp(text)) {
        // A normalised time is the fixed-width form, and normal already.
        FUZZ_CHECK(time->size() == std::string_view("2026-12-14T09:44:13.123456+00:00").size());
        FUZZ_CHECK(normaliseTimestamp(*time) == time);
    }
    if (const auto uuid = normaliseUuid(text))
        FUZZ_CHECK(normaliseUuid(*uuid) == uuid);
    columnTypeFromDeclared(text);
    if (const auto value = velmora::fuzz::readOutsideJson(input)) {
        for (const auto type : velmora::fuzz::kColumnTypes) {
            try {
                sqlFromJson(*value, type);
            } catch (const RestFailure &) {
            }
        }
    }
    likeMatch(first, second, false);
    likeMatch(first, second, true);
    return 0;
}
