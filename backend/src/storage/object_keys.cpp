/*
 * Checks object keys and splits a path remainder into bucket and key. splitBucketKey does not
 * check the key it yields; validKey does that separately.
 */
#include "storage/object_keys.h"

#include <regex>

namespace velmora::server {

bool validKey(const std::string &key)
{
    static const std::regex chars(R"(^[A-Za-z0-9_/!\-.*'() &$@=;:+,?]+$)");
    if (key.empty() || key.size() > 1024 || !std::regex_match(key, chars))
        return false;
    size_t pos = 0;
    // The `<=` bound lets a trailing slash produce a final empty segment, so "a/" is rejected at
    // pos 2; a leading slash is rejected as an empty first segment.
    while (pos <= key.size()) {
        auto slash = key.find('/', pos);
        if (slash == std::string::npos)
            slash = key.size();
        const auto seg = key.substr(pos, slash - pos);
        if (seg.empty() || seg == "." || seg == "..")
            return false;
        pos = slash + 1;
    }
    return true;
}

bool splitBucketKey(std::string rest, std::string &bucket, std::string &key)
{
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    bucket = rest.substr(0, slash);
    key = rest.substr(slash + 1);
    // An empty key still succeeds: "b/" gives bucket "b" and key "".
    while (!key.empty() && key.front() == '/')
        key.erase(0, 1);
    return true;
}

} // namespace velmora::server
