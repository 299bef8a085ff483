#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace launcher;

namespace {

Json::Value parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(parseJsonText(text, value)) << text;
    return value;
}

TEST(JsonText, WritesTheLauncherLayout) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"b": 1, "a": "x"})", "{\n\t\"a\" : \"x\",\n\t\"b\" : 1\n}"},
        {R"({"list": [1, 2]})", "{\n\t\"list\" : \n\t[\n\t\t1,\n\t\t2\n\t]\n}"},
        {R"({"r": 0.1, "two": 2.0, "i": 2})",
         "{\n\t\"i\" : 2,\n\t\"r\" : 0.10000000000000001,\n\t\"two\" : 2.0\n}"},
        {"{\"s\": \"\xC3\xA9\xF0\x9F\x98\x80\\u001F\"}",
         "{\n\t\"s\" : \"\\u00e9\\ud83d\\ude00\\u001f\"\n}"},
        {R"({"e": {}, "a": [], "o": {"k": [{"x": null}]}})",
         "{\n\t\"a\" : [],\n\t\"e\" : {},\n\t\"o\" : \n\t{\n\t\t\"k\" : \n\t\t[\n\t\t\t{\n"
         "\t\t\t\t\"x\" : null\n\t\t\t}\n\t\t]\n\t}\n}"},
        {R"([true, "q\"\\"])", "[\n\ttrue,\n\t\"q\\\"\\\\\"\n]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toJsonText(parsed(c.input)), c.expected) << c.input;
    EXPECT_EQ(toJsonText(Json::Value()), "null");
}

TEST(JsonText, RefusesWhatTheStrictReaderRefuses) {
    const char* refused[] = {
        "",
        "   ",
        R"({"a": 1} x)",
        R"({"a": 1}{})",
        R"({"a": 1, "a": 2})",
        R"({"a": 1 /* c */})",
        R"([1 /*c*/, 2])",
        "{\"a\": 1} // c",
        "// c\n{}",
        R"({'a': 1})",
        R"({1: 1})",
        R"([1,,2])",
        R"({"a": NaN})",
        R"({"a": Infinity})",
        "1",
        "\"text\"",
        "true",
        "null",
        "{\"a\": 1",
    };
    for (const char* text : refused) {
        Json::Value value;
        EXPECT_FALSE(parseJsonText(text, value)) << text;
    }
}

TEST(JsonText, AcceptsSlashesInsideStringsAndArrayRoots) {
    Json::Value value;
    EXPECT_TRUE(parseJsonText(R"({"url": "https://h/x/*y*/", "q": "a\"/"})", value));
    EXPECT_EQ(value["url"].asString(), "https://h/x/*y*/");
    EXPECT_TRUE(parseJsonText(R"([{"request": {}}])", value));
    EXPECT_TRUE(value.isArray());
}

TEST(JsonText, ReadsExactlyTheGivenBytes) {
    const char frame[] = "{\"a\":1}garbage";
    Json::Value value;
    EXPECT_TRUE(parseJsonText(frame, 7, value));
    EXPECT_FALSE(parseJsonText(frame, sizeof frame - 1, value));
}

TEST(JsonText, DeepNestingIsAFailedParseNotACrash) {
    for (int depth : {999, 1001, 100000}) {
        std::string text = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        Json::Value value;
        EXPECT_EQ(parseJsonText(text, value), depth < 1000) << depth;
    }
}

TEST(JsonText, DuplicateTextIsANulTerminatedHeapCopy) {
    std::string text("a\0b", 3);
    char* copy = duplicateText(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy, 4), std::string("a\0b\0", 4));
    std::free(copy);
}

}  // namespace
