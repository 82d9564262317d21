/*
 * Matches a value against a LIKE pattern by code points rather than bytes, and offers the matcher
 * to SQLite as velmora_like. codePoints turns both texts into UTF-32, folding ASCII letters when
 * case is ignored. likeMatch then compiles the pattern into literal, one and any items and runs a
 * greedy scan with one backtrack point. sqlLike unpacks SQLite's arguments for it.
 */
#include "rest/like_match.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace velmora::server {

namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::u32string codePoints(std::string_view text, bool ignoreCase)
{
    std::u32string out;
    out.reserve(text.size());
    // The lead byte fixes the sequence's length and the payload bits kept, and each continuation
    // byte adds six bits: é, the bytes 0xC3 0xA9, gives 0x03 from the lead and then (0x03 << 6) |
    // 0x29 = 0xE9.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t cp = byte;
        std::size_t length = 1;
        if (byte >= 0xf0 && byte < 0xf8)
            cp = byte & 0x07, length = 4;
        else if (byte >= 0xe0)
            cp = byte & 0x0f, length = 3;
        else if (byte >= 0xc0)
            cp = byte & 0x1f, length = 2;
        if (length > 1) {
            // A lead byte of 0xF8 or above lands in the three-byte branch; this test sends it back
            // to standing for itself, as it does a sequence cut short by the text's end or a
            // follower that is not 10xxxxxx.
            bool valid = i + length <= text.size() && byte < 0xf8;
            for (std::size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xc0) == 0x80;
                cp = (cp << 6) | (next & 0x3f);
            }
            if (!valid) {
                cp = byte;
                length = 1;
            }
        }
        if (ignoreCase && cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        out.push_back(cp);
        i += length;
    }
    return out;
}

struct PatternItem {
    enum Kind { Literal, One, Any } kind;
    char32_t cp = 0;
};

void sqlLike(sqlite3_context *context, int, sqlite3_value **argv)
{
    // A NULL value or pattern gives SQL NULL, as LIKE does; the third argument folds case when it
    // is any non-zero integer.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto *value = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int valueLength = sqlite3_value_bytes(argv[0]);
    const auto *pattern = reinterpret_cast<const char *>(sqlite3_value_text(argv[1]));
    const int patternLength = sqlite3_value_bytes(argv[1]);
    const bool ignoreCase = sqlite3_value_int(argv[2]) != 0;
    sqlite3_result_int(context, likeMatch(std::string_view(value ? value : "", valueLength),
                                          std::string_view(pattern ? pattern : "", patternLength), ignoreCase));
}

} // namespace

bool likeMatch(std::string_view valueText, std::string_view patternText, bool ignoreCase)
{
    const std::u32string value = codePoints(valueText, ignoreCase);
    const std::u32string raw = codePoints(patternText, ignoreCase);
    std::vector<PatternItem> pattern;
    // A backslash makes the next code point a literal; a backslash ending the pattern has nothing
    // to escape and stays a literal backslash.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == U'\\' && i + 1 < raw.size())
            pattern.push_back({PatternItem::Literal, raw[++i]});
        else if (raw[i] == U'%')
            pattern.push_back({PatternItem::Any});
        else if (raw[i] == U'_')
            pattern.push_back({PatternItem::One});
        else
            pattern.push_back({PatternItem::Literal, raw[i]});
    }
    // Greedy match with one backtrack point at the last '%': linear in
    // practice, never exponential.
    std::size_t v = 0, p = 0;
    // starP and starV remember the last '%' and the value position it was tried at; on a mismatch
    // the scan returns there and lets '%' take one more code point. For "a%c" against "abbc", 'c'
    // fails at both 'b's, pushing starV to 2 and then 3, where it matches.
    std::size_t starP = std::u32string::npos, starV = 0;
    while (v < value.size()) {
        if (p < pattern.size() && pattern[p].kind == PatternItem::Any) {
            starP = p++;
            starV = v;
        } else if (p < pattern.size()
                   && (pattern[p].kind == PatternItem::One || (pattern[p].kind == PatternItem::Literal && pattern[p].cp == value[v]))) {
            ++p;
            ++v;
        } else if (starP != std::u32string::npos) {
            p = starP + 1;
            v = ++starV;
        } else {
            return false;
        }
    }
    // Trailing '%' items match an empty rest, so "ab%" matches "ab".
    while (p < pattern.size() && pattern[p].kind == PatternItem::Any)
        ++p;
    return p == pattern.size();
}

void registerLikeFunction(SQLite::Database &db)
{
    sqlite3_create_function_v2(db.getHandle(), "velmora_like", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlLike, nullptr, nullptr,
                               nullptr);
}

} // namespace velmora::server
