#pragma once

// LIKE / ILIKE as the hosted platform's database reads them: '%' any run of
// characters, '_' exactly one character (a UTF-8 code point), '\' escapes the
// next character; case-sensitive unless `ignoreCase` (ASCII letters fold).
// SQLite's own LIKE ignores ASCII case, so the engine uses this instead.

#include <SQLiteCpp/Database.h>

#include <string_view>

namespace velmora::server {

bool likeMatch(std::string_view value, std::string_view pattern, bool ignoreCase);

// Adds velmora_like(value, pattern, ignore_case) to the connection.
void registerLikeFunction(SQLite::Database &db);

} // namespace velmora::server
