#pragma once

// The Prefer header of a REST request: what it asks of the answer (the rows
// written, an exact count), of an insert meeting a row it duplicates, and
// of columns a row leaves out. Items it does not know are ignored.

#include <map>
#include <optional>
#include <string>

namespace velmora::server {

struct Preferences {
    bool representation = false;
    bool countExact = false;
    std::optional<std::string> resolution;   // merge-duplicates / ignore-duplicates
    bool missingDefault = false;
};

// Reads the "prefer" header (lower-case name) of `headers`.
Preferences parsePreferences(const std::map<std::string, std::string> &headers);

} // namespace velmora::server
