// The like / ilike matcher behind the filters.

#include "rest/like_match.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using velmora::server::likeMatch;

TEST(RestLike, MatchesAsTheDatabaseDoes)
{
    const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
        // value, pattern, ignore case, expected
        {"abc", "abc", false, true},
        {"abc", "ab", false, false},
        {"abc", "a%", false, true},
        {"abc", "A%", false, false},
        {"abc", "A%", true, true},
        {"ABC", "a_c", true, true},
        {"abc", "%", false, true},
        {"", "%", false, true},
        {"", "_", false, false},
        {"", "", false, true},
        {"a", "", false, false},
        {"abc", "a_c", false, true},
        {"ac", "a_c", false, false},
        {"a_c", "a\\_c", false, true},
        {"abc", "a\\_c", false, false},
        {"100%", "100\\%", false, true},
        {"1000", "100\\%", false, false},
        {"a\\b", "a\\\\b", false, true},
        {"a\\", "a\\", false, true},   // a trailing backslash stands for itself
        {"mississippi", "%iss%ppi", false, true},
        {"mississippi", "%iss%ppx", false, false},
        {"aXbXc", "a%b%c", false, true},
        {"aXbX", "a%b%c", false, false},
        {"abab", "%ab", false, true},
        {"日本語", "___", false, true},   // one code point each, not one byte
        {"日本語", "__", false, false},
        {"naïve", "NAÏVE", true, false}, // only ASCII letters fold
        {"naïve", "NA%VE", true, true},
        {"x\xff", "x_", false, true},   // a stray byte counts as one character
    };
    for (const auto &[value, pattern, ignoreCase, expected] : cases)
        EXPECT_EQ(likeMatch(value, pattern, ignoreCase), expected) << value << " ~ " << pattern << " ci=" << ignoreCase;
}

// Many wildcards against a long value that almost matches: a backtracking
// matcher takes exponential time here and never finishes.
TEST(RestLike, ManyWildcardsDoNotBacktrackWithoutEnd)
{
    const std::string value(20000, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i)
        pattern += "%a";
    EXPECT_FALSE(likeMatch(value, pattern + "%b", false));
    EXPECT_TRUE(likeMatch(value, pattern + "%", false));
}
