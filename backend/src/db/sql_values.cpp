/*
 * Converts between the REST layer's JSON or text values and the SQLite storage of each declared
 * column type, named in PostgreSQL's terms. columnTypeFromDeclared maps a declared type;
 * sqlFromJson and sqlFromText turn input into a SqlValue that bindValue binds; jsonFromColumn
 * turns a stored column back into JSON. Bad input throws RestFailure with a PostgreSQL error code.
 * Timestamps are stored as fixed-form UTC text with microseconds, and UUIDs as lowercase
 * hyphenated text.
 */
#include "db/sql_values.h"

#include "core/json_reader.h"
#include "core/rest_failure.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velmora::server {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Timestamps get 22007 and every other type gets 22P02.
[[noreturn]] void invalidInput(ColumnType type, const std::string &shown)
{
    const char *code = type == ColumnType::Timestamp ? "22007" : "22P02";
    throw RestFailure(400, code, std::string("invalid input syntax for type ") + postgresTypeName(type) + ": \"" + shown + "\"");
}

std::optional<std::int64_t> parseInteger(std::string_view text)
{
    std::int64_t value = 0;
    // from_chars accepts no leading '+' or space and reports overflow as an error, so "+5", " 5"
    // and "9223372036854775808" are all refused. The empty check catches "".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<double> parseReal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // The copy exists because strtod needs a NUL-terminated string, which a string_view does not
    // promise. Trailing text and non-finite results such as "inf" or an overflowing "1e400" are
    // refused.
    std::string copy(text);
    char *end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<bool> parseBoolean(std::string_view text)
{
    // The match ignores case, so "TRUE", "Yes" and "0" are all accepted.
    const std::string word = lower(text);
    if (word == "true" || word == "t" || word == "yes" || word == "y" || word == "on" || word == "1")
        return true;
    if (word == "false" || word == "f" || word == "no" || word == "n" || word == "off" || word == "0")
        return false;
    return std::nullopt;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so that the leap day falls at the end of a year, and 400-year
    // eras of 146097 days keep the sum exact for negative years. Trace for 1970-01-01: y becomes
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: it shifts to the March-based epoch, splits into era and day of
// era, then maps back to a January-based month. January and February move into the next year.
void civilFromDays(std::int64_t z, int &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::string formatMicros(std::int64_t micros)
{
    // Division truncates toward zero, so a negative remainder is moved into the previous day. For
    // example, -1 microsecond gives day -1 with 86399999999 left over, printed as
    // 1969-12-31T23:59:59.999999+00:00.
    std::int64_t days = micros / 86400000000LL;
    std::int64_t rest = micros % 86400000000LL;
    if (rest < 0) {
        rest += 86400000000LL;
        --days;
    }
    int y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    const std::int64_t secs = rest / 1000000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06d+00:00", y, m, d, static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), static_cast<int>(rest % 1000000));
    return buffer;
}

// Reads exactly count ASCII digits at pos. pos moves only on success, while out may be partly
// written on failure.
bool takeDigits(std::string_view text, std::size_t &pos, std::size_t count, int &out)
{
    if (pos + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

} // namespace

ColumnType columnTypeFromDeclared(std::string_view declared)
{
    const std::string type = lower(declared);
    // The array suffix is tested first, so "uuid[]" or "timestamp[]" become Json. Any declared
    // type not matched below, "varchar(20)" for one, falls to Text.
    if (type.ends_with("[]") || type == "json" || type == "jsonb")
        return ColumnType::Json;
    if (type == "uuid")
        return ColumnType::Uuid;
    // Covers "timestamptz" and "timestamp with time zone" alike.
    if (type.starts_with("timestamp"))
        return ColumnType::Timestamp;
    if (type == "boolean" || type == "bool")
        return ColumnType::Boolean;
    if (type == "integer" || type == "int" || type == "int4" || type == "int8" || type == "bigint" || type == "smallint"
        || type == "int2")
        return ColumnType::Integer;
    if (type == "real" || type == "double" || type == "double precision" || type == "float" || type == "float8"
        || type == "numeric" || type.starts_with("numeric("))
        return ColumnType::Real;
    return ColumnType::Text;
}

const char *postgresTypeName(ColumnType type)
{
    switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Integer: return "bigint";
    case ColumnType::Real: return "double precision";
    case ColumnType::Boolean: return "boolean";
    case ColumnType::Json: return "json";
    case ColumnType::Uuid: return "uuid";
    case ColumnType::Timestamp: return "timestamp with time zone";
    }
    return "text";
}

SqlValue sqlFromJson(const nlohmann::json &value, ColumnType type)
{
    // JSON null becomes SQL NULL for every column type, before any type check.
    if (value.is_null())
        return std::monostate{};
    // A Json column stores any value as its JSON text, so the string "a" is stored with its
    // quotes.
    if (type == ColumnType::Json)
        return value.dump();
    // Strings take the text path, so "42" is accepted for an integer column and "t" for a boolean
    // one.
    if (value.is_string())
        return sqlFromText(value.get<std::string>(), type);
    switch (type) {
    case ColumnType::Text:
        return value.dump();   // a number, boolean or structure kept as its JSON text
    case ColumnType::Integer:
        // Unsigned values above INT64_MAX, such as 9223372036854775808, get 22003, while smaller
        // ones pass is_number_integer below. A float such as 1.5 falls through to invalid input.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw RestFailure(400, "22003", "value \"" + value.dump() + "\" is out of range for type bigint");
        if (value.is_number_integer())
            return value.get<std::int64_t>();
        break;
    case ColumnType::Real:
        if (value.is_number())
            return value.get<double>();
        break;
    case ColumnType::Boolean:
        // Booleans are stored as the integers 1 and 0.
        if (value.is_boolean())
            return static_cast<std::int64_t>(value.get<bool>() ? 1 : 0);
        break;
    default:
        break;
    }
    invalidInput(type, value.dump());
}

SqlValue sqlFromText(const std::string &text, ColumnType type)
{
    switch (type) {
    case ColumnType::Text:
        return text;
    case ColumnType::Integer:
        if (auto v = parseInteger(text))
            return *v;
        break;
    case ColumnType::Real:
        if (auto v = parseReal(text))
            return *v;
        break;
    case ColumnType::Boolean:
        if (auto v = parseBoolean(text))
            return static_cast<std::int64_t>(*v ? 1 : 0);
        break;
    case ColumnType::Json: {
        auto read = readJson(text);
        // Text over the reader's bounds gets 54000 with the bound's message, and malformed text
        // falls through to invalid input. Valid text is stored re-dumped, so "[1, 2]" becomes
        // "[1,2]".
        if (read.overBound())
            throw RestFailure(400, "54000", jsonFaultMessage(read.fault));
        if (read.ok())
            return read.value.dump();
        break;
    }
    case ColumnType::Uuid:
        if (auto v = normaliseUuid(text))
            return *v;
        break;
    case ColumnType::Timestamp:
        if (auto v = normaliseTimestamp(text))
            return *v;
        break;
    }
    // Only the first 200 characters are quoted back in the message.
    invalidInput(type, text.size() > 200 ? text.substr(0, 200) : text);
}

nlohmann::json jsonFromColumn(const SQLite::Column &column, ColumnType type)
{
    if (column.isNull())
        return nullptr;
    switch (type) {
    case ColumnType::Integer:
        // A value in the wrong storage class, such as text in an integer column, is answered as
        // its text at the end.
        if (column.isInteger())
            return column.getInt64();
        break;
    case ColumnType::Real:
        if (column.isInteger() || column.isFloat())
            return column.getDouble();
        break;
    case ColumnType::Boolean:
        // Any nonzero integer reads back as true.
        if (column.isInteger())
            return column.getInt64() != 0;
        break;
    case ColumnType::Json: {
        // Stored values were bounded when they came; one that does not read
        // back is answered as its text.
        auto read = readJson(column.getString());
        if (read.ok())
            return std::move(read.value);
        break;
    }
    default:
        break;
    }
    return column.getString();
}

void bindValue(SQLite::Statement &statement, int index, const SqlValue &value)
{
    // monostate binds NULL through the index-only bind, and every other alternative goes to the
    // bind overload for its own type.
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                statement.bind(index);
            else
                statement.bind(index, v);
        },
        value);
}

std::string formatColumnTimestamp(std::chrono::system_clock::time_point time)
{
    // duration_cast truncates, so anything finer than a microsecond is dropped.
    return formatMicros(std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

std::optional<std::string> normaliseTimestamp(std::string_view text)
{
    std::size_t pos = 0;
    int year, month, day, hour = 0, minute = 0, second = 0;
    // The date is required as YYYY-MM-DD with exactly these digit counts, so "2024-3-1" is
    // refused.
    if (!takeDigits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' || !takeDigits(text, pos, 2, month)
        || pos >= text.size() || text[pos++] != '-' || !takeDigits(text, pos, 2, day))
        return std::nullopt;
    std::int64_t micros = 0;
    // The time is optional, and without it the value is midnight. Seconds and a fraction are
    // optional too.
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        ++pos;
        if (!takeDigits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' || !takeDigits(text, pos, 2, minute))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!takeDigits(text, pos, 2, second))
                return std::nullopt;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                ++pos;
                std::size_t digits = 0;
                std::int64_t scale = 100000;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    // Only six fraction digits count; the rest are read but dropped, not rounded,
                    // so ".1234567" gives 123456 microseconds.
                    if (digits < 6) {
                        micros += (text[pos] - '0') * scale;
                        scale /= 10;
                    }
                    ++digits;
                    ++pos;
                }
                if (digits == 0)
                    return std::nullopt;
            }
        }
    }
    int offsetMinutes = 0;
    if (pos < text.size()) {
        const char sign = text[pos];
        // Z is accepted only as the last character, and no zone at all means UTC.
        if ((sign == 'Z' || sign == 'z') && pos + 1 == text.size()) {
            pos = text.size();
        } else if (sign == '+' || sign == '-') {
            ++pos;
            int oh = 0, om = 0;
            if (!takeDigits(text, pos, 2, oh))
                return std::nullopt;
            if (pos < text.size() && text[pos] == ':')
                ++pos;
            // Offset minutes are optional, with or without a colon, so "+05", "+0530" and "+05:30"
            // are all read.
            if (pos < text.size() && !takeDigits(text, pos, 2, om))
                return std::nullopt;
            if (pos != text.size() || oh > 15 || om > 59)
                return std::nullopt;
            offsetMinutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // monthDays allows 29 February, and the leap rule then refuses it in non-leap years such as
    // 2100. A leap second of 60, and 24:00 with nothing after it, both pass and roll into the next
    // minute or day through the arithmetic below.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap)
        || hour > 24 || minute > 59 || second > 60 || (hour == 24 && (minute || second || micros)))
        return std::nullopt;
    // The offset is subtracted to reach UTC. For example, "2024-03-01 10:00+02" gives 600 - 120 =
    // 480 minutes and is stored as 2024-03-01T08:00:00.000000+00:00.
    const std::int64_t total = daysFromCivil(year, month, day) * 86400000000LL
                               + ((hour * 60LL + minute - offsetMinutes) * 60 + second) * 1000000LL + micros;
    std::string out = formatMicros(total);
    // For example, "9999-12-31 23:00-02" shifts into year 10000, whose five-digit year makes the
    // text 33 characters long.
    if (out.size() != 32)   // outside years 0001..9999 after the zone shift
        return std::nullopt;
    return out;
}

std::optional<std::string> normaliseUuid(std::string_view text)
{
    std::string hex;
    std::string_view body = text;
    // Braces are stripped only when both surround exactly 36 characters.
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    // Hyphens are allowed only at offsets 8, 13, 18 and 23 of a 36-character body. The 32-digit
    // form without hyphens is therefore accepted too, but a hyphen anywhere else is not.
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        else if (c != '-' || body.size() != 36 || (i != 8 && i != 13 && i != 18 && i != 23))
            return std::nullopt;
    }
    if (hex.size() != 32)
        return std::nullopt;
    // The result is lowercase in the 8-4-4-4-12 grouping, whatever the case or form of the input.
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string randomUuid()
{
    // sodium_init must succeed before randombytes_buf is used, and calling it again after it has
    // succeeded is allowed.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// Doubles each quote character inside the text and wraps the text in that character, so it's with
// ' gives 'it''s'.
std::string sqlQuoted(std::string_view text, char quote)
{
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote)
            out += quote;
        out += c;
    }
    return out + quote;
}

} // namespace velmora::server
