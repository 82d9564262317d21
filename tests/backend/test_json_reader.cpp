// The bounded JSON reader: what it counts, what it builds, what it refuses,
// and that no other backend code reads JSON another way.

#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora::server;
using json = nlohmann::json;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

std::string repeated(const std::string &text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Every object, array, string (member names too), number and literal is a
// value; what a string holds is none; the nesting is that of arrays and
// objects. A byte-order mark before the text changes nothing.
TEST(JsonReader, CountsEveryValueAndEveryLevel)
{
    const struct {
        std::string text;
        std::size_t values;
        std::size_t depth;
    } cases[] = {
        {"[]", 1, 1},
        {"[1,2.5e3,-3]", 4, 1},
        {R"({"a":"b"})", 3, 1},
        {R"({"a\"}[{":[true,null]})", 5, 2},
        {" [ \"x\" , { } ]\n", 3, 2},
        {"[[[{}]],false]", 5, 4},
        {R"({"k":{"k":{"k":[]}}})", 7, 4},
        {R"({"a":1,"a":[2]})", 6, 2},   // a repeated name is counted each time
    };
    for (const auto &c : cases) {
        for (const auto &prefix : {std::string(), kBom}) {
            const auto text = prefix + c.text;
            EXPECT_TRUE(readJson(text, {c.depth, c.values}).ok()) << text;
            EXPECT_EQ(readJson(text, {c.depth, c.values - 1}).fault, JsonFault::TooManyValues) << text;
            EXPECT_EQ(readJson(text, {c.depth - 1, c.values}).fault, JsonFault::TooDeep) << text;
        }
    }
    // A scalar alone is one value at no depth.
    EXPECT_TRUE(readJson("\"x\"", {0, 1}).ok());
    EXPECT_EQ(readJson("\"x\"", {0, 0}).fault, JsonFault::TooManyValues);
}

TEST(JsonReader, BuildsTheValueTheTextHolds)
{
    const auto read = readJson(kBom + R"({"a":[1,{"b":null},[true,"x\u00e9"]],"c":{"d":{}},"e":-2.5,"a2":[],"f":18446744073709551615,"c":{"d":[]}})");
    ASSERT_TRUE(read.ok());
    const json expected = {
        {"a", json::array({1, {{"b", nullptr}}, json::array({true, "x\xC3\xA9"})})},
        {"c", {{"d", json::array()}}},   // the last of a repeated name holds
        {"e", -2.5},
        {"a2", json::array()},
        {"f", 18446744073709551615ULL},
    };
    EXPECT_EQ(read.value, expected) << read.value.dump();
    EXPECT_EQ(readJson("[[[]],[[1]]]").value, json::parse("[[[]],[[1]]]"));
    EXPECT_EQ(readJson("  7 ").value, json(7));
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue)
{
    const std::string cases[] = {
        "",
        kBom,
        " ",
        "{} {}",
        "[1,]",
        "{\"a\"}",
        "[",
        "\xEF\xBB",              // a cut byte-order mark
        kBom + kBom + "{}",      // only one is skipped
        "\"\xC3\x28\"",          // not UTF-8
        "[1e999]",               // no finite number
        "/* no comments */ {}",
        std::string("{}\0", 3),  // the parser would end the text at a NUL
        std::string("{\"a\":1}\0[", 9),
    };
    for (const auto &text : cases) {
        const auto read = readJson(text);
        EXPECT_EQ(read.fault, JsonFault::Invalid) << text;
        EXPECT_TRUE(read.value.is_null()) << text;
    }
}

// Far past the bounds the reader stops at the first level or value over
// them, whatever the text holds after it.
TEST(JsonReader, StopsAtTheFirstLevelOrValuePastTheBound)
{
    const std::size_t deep = 2'000'000;
    const struct {
        std::string text;
        JsonFault fault;
    } cases[] = {
        {std::string(deep, '['), JsonFault::TooDeep},
        {std::string(deep, '[') + std::string(deep, ']'), JsonFault::TooDeep},
        {kBom + repeated("{\"a\":", deep / 4), JsonFault::TooDeep},
        {"[" + std::string(kMaxJsonDepth, '[') + "]", JsonFault::TooDeep},
        {"{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}", JsonFault::TooDeep},
    };
    for (const auto &c : cases) {
        const auto read = readJson(c.text);
        EXPECT_EQ(read.fault, c.fault) << c.text.substr(0, 80);
        EXPECT_TRUE(read.overBound());
    }
    EXPECT_TRUE(readJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).ok());

    std::string many = kBom + "[";
    for (std::size_t i = 0; i < 3 * kMaxJsonValues; ++i)
        many += i ? ",{}" : "{}";
    many += "]";
    EXPECT_EQ(readJson(many).fault, JsonFault::TooManyValues);
    EXPECT_EQ(jsonFaultMessage(JsonFault::TooDeep), "JSON nested deeper than 64 levels");
    EXPECT_EQ(jsonFaultMessage(JsonFault::TooManyValues), "JSON holds more than 100000 values");
}

// No backend source reads JSON but through the reader: a parse elsewhere
// would take outside text past its bounds.
TEST(JsonReader, IsTheOnlyRoadByWhichTheBackendReadsJson)
{
    namespace fs = std::filesystem;
    const fs::path backend = fs::path(VELMORA_SOURCE_DIR) / "backend";
    const fs::path reader = backend / "src" / "core" / "json_reader.cpp";
    ASSERT_TRUE(fs::exists(reader)) << reader;
    // json::parse, nlohmann::json::accept, basic_json<>::sax_parse,
    // ordered_json::from_cbor, ... and the parser class itself.
    const std::regex parse(R"((json\w*|basic_json\s*<[^>]*>)\s*::\s*(parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bson|from_bjdata)\b)"
                           R"(|detail\s*::\s*(parser|binary_reader)\b)");
    std::size_t scanned = 0;
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(backend)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc"))
            continue;
        ++scanned;
        if (entry.path() == reader)
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, parse))
                found.push_back(fs::relative(entry.path(), backend).string() + ":" + std::to_string(number) + ": " + line);
    }
    EXPECT_GT(scanned, 50u) << "the backend's sources were not found";
    std::ostringstream list;
    for (const auto &f : found)
        list << f << '\n';
    EXPECT_TRUE(found.empty()) << "JSON read outside core/json_reader.cpp:\n" << list.str();
}

} // namespace
