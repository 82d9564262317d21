#pragma once

// Values between the wire (JSON, filter texts) and SQLite, by column type.
// Column types are read from the type names the SQL schema declares, so the
// schema reads like the hosted platform's own: uuid, text, boolean,
// timestamptz, jsonb, bigint, ...

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::server {

enum class ColumnType { Text, Integer, Real, Boolean, Json, Uuid, Timestamp };

// "uuid" -> Uuid, "timestamptz" -> Timestamp, "jsonb" / "text[]" -> Json, ...
// Unknown names count as Text.
ColumnType columnTypeFromDeclared(std::string_view declared);
const char *postgresTypeName(ColumnType type);

// A value ready to bind: NULL, integer, real or text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// A JSON value of a body, converted for a column of `type`. Throws
// RestFailure 22P02 / 22007 when the value does not fit the type.
SqlValue sqlFromJson(const nlohmann::json &value, ColumnType type);

// A filter operand (already unquoted text) converted for a column of `type`.
SqlValue sqlFromText(const std::string &text, ColumnType type);

// A stored value read back as JSON for a column of `type`.
nlohmann::json jsonFromColumn(const SQLite::Column &column, ColumnType type);

void bindValue(SQLite::Statement &statement, int index, const SqlValue &value);

// `text` between `quote` characters, each quote inside doubled: an SQL
// identifier with '"' (names from the schema, so keywords such as "order"
// stay usable as column names), a string literal with '\''.
std::string sqlQuoted(std::string_view text, char quote);
inline std::string quoteIdent(std::string_view name) { return sqlQuoted(name, '"'); }
inline std::string quoteLiteral(std::string_view text) { return sqlQuoted(text, '\''); }

// Timestamps are stored as fixed-width RFC 3339 UTC text with zone,
// "2026-12-14T09:44:13.123456+00:00", so text order is time order.
std::string formatColumnTimestamp(std::chrono::system_clock::time_point time);
// Any ISO 8601 / RFC 3339 date-time (a missing zone is UTC), normalised as above.
std::optional<std::string> normaliseTimestamp(std::string_view text);

// A canonical lower-case UUID, or nothing when `text` is not one.
std::optional<std::string> normaliseUuid(std::string_view text);
std::string randomUuid();

} // namespace velmora::server
