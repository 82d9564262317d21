#include "auth/address_text.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora::server {

bool isPlainAddressText(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size())
        return false;
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;   // ill-formed UTF-8
        switch (u_charType(c)) {
        case U_CONTROL_CHAR:          // C0, DEL, C1
        case U_FORMAT_CHAR:           // zero-width characters, marks and overrides of direction, BOM
        case U_SPACE_SEPARATOR:       // every blank, the ASCII space and no-break spaces among them
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SURROGATE:
            return false;
        default:
            break;
        }
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL))
            return false;   // fillers and variation selectors that show nothing
    }
    return true;
}

namespace {

bool wellFormed(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size())
        return false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

icu::UnicodeString unicodeOf(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8Of(const icu::UnicodeString &text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct SpoofCloser {
    void operator()(USpoofChecker *checker) const { uspoof_close(checker); }
};
using SpoofChecker = std::unique_ptr<USpoofChecker, SpoofCloser>;

// ICU's checkers may be shared by threads for checks and skeletons once set up.
const USpoofChecker *restrictionChecker()
{
    static const SpoofChecker checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        SpoofChecker c(uspoof_open(&status));
        uspoof_setChecks(c.get(), USPOOF_RESTRICTION_LEVEL | USPOOF_HIDDEN_OVERLAY, &status);
        uspoof_setRestrictionLevel(c.get(), USPOOF_HIGHLY_RESTRICTIVE);
        if (U_FAILURE(status))
            throw std::runtime_error(std::string("ICU spoof checker: ") + u_errorName(status));
        return c;
    }();
    return checker.get();
}

const USpoofChecker *skeletonChecker()
{
    static const SpoofChecker checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        SpoofChecker c(uspoof_open(&status));
        if (U_FAILURE(status))
            throw std::runtime_error(std::string("ICU spoof checker: ") + u_errorName(status));
        return c;
    }();
    return checker.get();
}

// The skeleton of text as it is, without any folding.
icu::UnicodeString rawSkeleton(const icu::UnicodeString &text, UErrorCode &status)
{
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(skeletonChecker(), 0, text, skeleton, &status);
    return skeleton;
}

bool latinOrShared(UChar32 c)
{
    UErrorCode status = U_ZERO_ERROR;
    const auto script = uscript_getScript(c, &status);
    return U_SUCCESS(status) && (script == USCRIPT_LATIN || script == USCRIPT_COMMON || script == USCRIPT_INHERITED);
}

bool asciiOrMark(UChar32 c)
{
    UErrorCode status = U_ZERO_ERROR;
    return c < 0x80 || (uscript_getScript(c, &status) == USCRIPT_INHERITED && U_SUCCESS(status));
}

// Its letters outside Latin (a whole part in another script, or the Han
// number zero beside Latin letters) each print as an ASCII letter or digit
// (their skeletons hold nothing else, marks aside): an ASCII spelling of the
// part looks the same. This is UTS #39's whole-script confusable test, made
// against the ASCII letters that nearly every address is written in (a
// Cyrillic "и" prints as a small capital N of Latin, which no address uses,
// so Cyrillic names stay welcome).
bool wholeScriptAsciiLookAlike(const icu::UnicodeString &part)
{
    bool foreignLetter = false;
    for (std::int32_t i = 0; i < part.length();) {
        const UChar32 c = part.char32At(i);
        i += U16_LENGTH(c);
        if (latinOrShared(c))
            continue;
        foreignLetter = true;
        UErrorCode status = U_ZERO_ERROR;
        const auto skeleton = rawSkeleton(icu::UnicodeString(c), status);
        if (U_FAILURE(status))
            return false;
        for (std::int32_t j = 0; j < skeleton.length();) {
            const UChar32 s = skeleton.char32At(j);
            j += U16_LENGTH(s);
            if (!asciiOrMark(s))
                return false;
        }
    }
    return foreignLetter;
}

bool misleadingPart(std::string_view part)
{
    if (part.empty())
        return false;
    const auto text = unicodeOf(part);
    UErrorCode status = U_ZERO_ERROR;
    const auto result = uspoof_check2UnicodeString(restrictionChecker(), text, nullptr, &status);
    if (U_FAILURE(status) || result != 0)
        return true;   // mixed scripts (restriction level) or a hidden overlay
    return wholeScriptAsciiLookAlike(text);
}

void sqlEmailSkeleton(sqlite3_context *context, int, sqlite3_value **args)
{
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(args[0]));
    const auto skeleton = addressSkeleton(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0]))));
    sqlite3_result_text(context, skeleton.c_str(), static_cast<int>(skeleton.size()), SQLITE_TRANSIENT);
}

} // namespace

std::string normalizedAddress(std::string_view text)
{
    if (!wellFormed(text))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const auto *nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    auto lowered = nfkc->normalize(unicodeOf(text), status);
    lowered.toLower(icu::Locale::getRoot());
    const auto normalized = nfkc->normalize(lowered, status);   // a lowered letter may decompose
    return U_SUCCESS(status) ? utf8Of(normalized) : std::string(text);
}

std::string addressSkeleton(std::string_view address)
{
    if (!wellFormed(address))
        return {};
    UErrorCode status = U_ZERO_ERROR;
    auto skeleton = rawSkeleton(unicodeOf(address).foldCase(), status);
    skeleton.foldCase();
    return U_SUCCESS(status) ? utf8Of(skeleton) : std::string();
}

bool asciiAddress(std::string_view address)
{
    return std::all_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool sameAddress(std::string_view a, std::string_view b)
{
    const auto one = normalizedAddress(a);
    const auto other = normalizedAddress(b);
    if (one == other)
        return true;
    if (asciiAddress(one) && asciiAddress(other))
        return false;   // two ASCII addresses are two mailboxes, however alike they print
    const auto skeleton = addressSkeleton(one);
    return !skeleton.empty() && skeleton == addressSkeleton(other);
}

bool misleadingAddress(std::string_view address)
{
    const auto at = address.rfind('@');
    if (misleadingPart(address.substr(0, at)))
        return true;
    if (at == std::string_view::npos)
        return false;
    auto domain = address.substr(at + 1);
    for (;;) {
        const auto dot = domain.find('.');
        if (misleadingPart(domain.substr(0, dot)))
            return true;
        if (dot == std::string_view::npos)
            return false;
        domain.remove_prefix(dot + 1);
    }
}

namespace {

// An address with a character beyond ASCII, in SQL over auth_users.email:
// its length in characters is not its length in bytes. The partial index
// of 250_email_skeleton_beyond_ascii.sql is over the same condition.
constexpr const char *kBeyondAsciiSql = "length(email) <> length(CAST(email AS BLOB))";

// Accounts other than `userId` whose address prints like `address` (its
// very spelling aside), at most `limit` of them: those of the same skeleton,
// and for an ASCII address only those with an address beyond ASCII. The
// first are found by one index, the second by a partial one.
std::vector<std::string> lookAlikeAccounts(SQLite::Database &db, const std::string &address, const std::string &userId, int limit)
{
    const auto skeleton = addressSkeleton(address);
    if (skeleton.empty())
        return {};
    const std::string beyondAscii = asciiAddress(address) ? std::string(" AND ") + kBeyondAsciiSql : std::string();
    SQLite::Statement q(db, "SELECT id FROM auth_users WHERE email_skeleton = ?1" + beyondAscii + " AND id <> ?2 LIMIT ?3");
    q.bind(1, skeleton);
    q.bind(2, userId);
    q.bind(3, limit);
    std::vector<std::string> ids;
    while (q.executeStep())
        ids.push_back(q.getColumn(0).getString());
    return ids;
}

} // namespace

std::optional<std::string> accountWithAddress(SQLite::Database &db, const std::string &address)
{
    SQLite::Statement exact(db, "SELECT id FROM auth_users WHERE email = ?");
    exact.bind(1, address);
    if (exact.executeStep())
        return exact.getColumn(0).getString();
    // Accounts made before look-alikes were refused, or two ASCII addresses
    // that print alike, may share a skeleton: then the address names none
    // of them.
    auto alike = lookAlikeAccounts(db, address, {}, 2);
    if (alike.size() != 1)
        return std::nullopt;
    return std::move(alike.front());
}

NewAddress checkNewAddress(SQLite::Database &db, const std::string &address, const std::string &userId)
{
    if (misleadingAddress(address))
        return NewAddress::Refused;
    SQLite::Statement exact(db, "SELECT 1 FROM auth_users WHERE email = ? AND id <> ?");
    exact.bind(1, address);
    exact.bind(2, userId);
    if (exact.executeStep())
        return NewAddress::Taken;
    return lookAlikeAccounts(db, address, userId, 1).empty() ? NewAddress::Free : NewAddress::Taken;
}

void addAddressSqlFunctions(SQLite::Database &db)
{
    sqlite3_create_function_v2(db.getHandle(), "email_skeleton", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlEmailSkeleton, nullptr, nullptr,
                               nullptr);
}

} // namespace velmora::server
