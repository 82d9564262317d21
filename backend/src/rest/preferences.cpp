/*
 * Reads the comma-separated items of the Prefer header into a Preferences value, trimming spaces
 * around each item; when two items set the same field, the later one wins.
 */
#include "rest/preferences.h"

#include <string_view>

namespace velmora::server {

Preferences parsePreferences(const std::map<std::string, std::string> &headers)
{
    Preferences prefs;
    auto it = headers.find("prefer");
    if (it == headers.end())
        return prefs;
    std::string_view text = it->second;
    std::size_t start = 0;
    // The loop runs while start <= size, so a trailing comma gives one last empty item, which
    // matches nothing.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view item = text.substr(start, end - start);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == "return=representation")
            prefs.representation = true;
        else if (item == "return=minimal" || item == "return=headers-only")
            prefs.representation = false;
        else if (item == "count=exact" || item == "count=planned" || item == "count=estimated")
            prefs.countExact = true;
        else if (item == "resolution=merge-duplicates" || item == "resolution=ignore-duplicates")
            prefs.resolution = std::string(item.substr(11));
        else if (item == "missing=default")
            prefs.missingDefault = true;
        start = end + 1;
    }
    return prefs;
}

} // namespace velmora::server
