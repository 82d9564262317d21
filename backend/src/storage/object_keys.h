#pragma once

// The names of stored objects as a storage path carries them.

#include <string>

namespace velmora::server {

// Keys: what the platform calls S3-safe characters, at most 1,024 of them,
// no empty or dot segments.
bool validKey(const std::string &key);

// "<bucket>/<key>" from the rest of a path; leading slashes dropped (of the
// key too). False when there is no bucket or no slash after it.
bool splitBucketKey(std::string rest, std::string &bucket, std::string &key);

} // namespace velmora::server
