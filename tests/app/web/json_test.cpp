/*
 * Tests the JSON helpers of the web layer. EncodeJSON must write keys in byte order, escape HTML
 * and control characters, and put one replacement character in place of each invalid UTF-8 byte.
 * JSONAnswer wraps the encoded text in a 200 answer. DecodeIDList and DecodePathList each read one
 * list of texts from an object key matched without regard to case, and the last matching key wins.
 * Most checks are tables of cases, and each failure prints its case's name.
 */
#include "app/web/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::json;

// Each want is the exact output text, so one comparison checks key order, the absence of spaces,
// number format and escaping all at once.
TEST(EncodeJSON, Values) {
  const struct {
    const char* name;
    json value;
    std::string want;
  } cases[] = {
      {"keys in ascending byte order whatever the insertion order",
       json{{"path", "/a.png"}, {"originalSize", 10}, {"id", "1"}, {"compressedSize", 5}},
       R"({"compressedSize":5,"id":"1","originalSize":10,"path":"/a.png"})"},
      {"upper case sorts before lower case, UTF-8 after ASCII", json{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}},
       "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}"},
      {"empty list", json{{"files", json::array()}}, R"({"files":[]})"},
      {"empty object", json::object(), "{}"},
      {"nested", json{{"files", json::array({json{{"id", "1"}}, json{{"id", "2"}}})}},
       R"({"files":[{"id":"1"},{"id":"2"}]})"},
      {"scalars", json::array({true, false, nullptr, -3, std::uint64_t{18446744073709551615u}}),
       "[true,false,null,-3,18446744073709551615]"},
      {"floats: plain, shortest, exponent at the extremes", json::array({1.5, 0.1, 1e21, 1e-7, 123456789.0, -0.0}),
       "[1.5,0.1,1e+21,1e-7,123456789,-0]"},
      {"NaN and infinity cannot be JSON",
       json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}),
       "[null,null]"},
      {"HTML characters", json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"control characters", json(std::string("\n\r\t\b\f\x01\x1f\x7f", 8)),
       "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"quote and backslash", json("say \"hi\" \\o/"), R"("say \"hi\" \\o/")"},
      {"valid multi-byte text is kept", json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::EncodeJSON(c.value), c.want) << c.name;
}

// A bad sequence is never repaired as a whole: each of its bytes becomes its own replacement. So a
// three-byte sequence cut after two bytes gives two replacements, and a four-byte sequence past
// the range gives four.
TEST(EncodeJSON, InvalidUTF8BecomesReplacementPerBadByte) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence: each byte replaced", "a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"sequence cut at the end", "a\xf0\x9f\x98", R"("a\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"UTF-16 surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    // Also as an object key, and without throwing where nlohmann's dump would.
    EXPECT_EQ(web::EncodeJSON(json(c.in)), c.want) << c.name;
    EXPECT_EQ(web::EncodeJSON(json{{c.in, 1}}), "{" + c.want + ":1}") << c.name;
  }
  // ToValidUTF8 applies the same per-byte rule to plain text. The two bytes before z become two
  // three-byte replacements, and the valid sequence after z is kept unchanged.
  EXPECT_EQ(web::ToValidUTF8("a\xe2\x82z\xc3\xa9"), "a\xef\xbf\xbd\xef\xbf\xbdz\xc3\xa9");
}

TEST(JSONAnswer, StatusTypeAndNewline) {
  web::Request req{web::http::verb::get, "/info", 11};
  const auto res = web::JSONAnswer(req, json{{"ack", true}});
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[web::http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res.body(), "{\"ack\":true}\n");
  // 13 is the 12 bytes of {"ack":true} plus the trailing newline.
  EXPECT_EQ(res[web::http::field::content_length], "13");
  EXPECT_TRUE(res.keep_alive());
}

// The name becomes the generated test's name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P, which is why the parametrized names use underscores instead of spaces.
struct DecodeCase {
  const char* name;
  std::string body;
  std::vector<std::string> want;
};

class DecodeIDList : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeIDList, Decodes) {
  const auto got = web::DecodeIDList(GetParam().body);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got.Value().IDs, GetParam().want);
}

// Duplicate keys are allowed. A later key that differs only in case replaces an earlier one, and a
// null value clears the list. Nothing after the first complete JSON value is read.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeIDList,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"plain", R"({"ids":["1","/a.png"]})", {"1", "/a.png"}},
        {"capitals", R"({"IDS":["7"]})", {"7"}},
        {"mixed_case", R"({"iDs":["7"]})", {"7"}},
        {"long_s_folds_to_s", "{\"id\xc5\xbf\":[\"7\"]}", {"7"}},
        {"last_matching_key_wins", R"({"ids":["1"],"IDS":["2","3"]})", {"2", "3"}},
        {"later_null_empties_it", R"({"ids":["1"],"Ids":null})", {}},
        {"unknown_keys_ignored", R"({"paths":["x"],"idsx":["y"],"ids":["1"],"more":{"ids":["z"]}})", {"1"}},
        {"missing_key", R"({})", {}},
        {"null_list", R"({"ids":null})", {}},
        {"empty_list", R"({"ids":[]})", {}},
        {"null_element_is_empty_text", R"({"ids":["a",null]})", {"a", ""}},
        {"null_body", "null", {}},
        {"trailing_data_ignored", R"({"ids":["1"]} {"ids":["2"]} garbage)", {"1"}},
        {"trailing_junk_right_after", R"({"ids":["1"]}])", {"1"}},
        {"surrounding_whitespace", " \n\t{\"ids\" : [ \"1\" ]}\r\n", {"1"}},
        {"escapes_decoded", R"({"ids":["a\u00e9\n\"b"]})", {"a\xc3\xa9\n\"b"}},
        {"invalid_utf8_read_as_replacement", "{\"ids\":[\"a\xffz\"]}", {"a\xef\xbf\xbdz"}},
    }),
    [](const testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.name); });

// Every failing input must come with a message that is not empty.
TEST(DecodeIDList, Failures) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"blank body", " \r\n"},
      {"not JSON", "ids=1"},
      {"cut short", R"({"ids":["1")"},
      {"a syntax error inside the first value", R"({"ids":["1"],})"},
      {"a text instead of a list", R"({"ids":"1"})"},
      {"a number instead of a list", R"({"IDs":7})"},
      {"an object instead of a list", R"({"ids":{"a":"b"}})"},
      {"a list holding a number", R"({"ids":["1",2]})"},
      {"a list holding a list", R"({"ids":[["1"]]})"},
      {"a wrong type even when a later key is right", R"({"ids":1,"ids":["1"]})"},
      {"a list body", R"(["1"])"},
      {"a text body", R"("1")"},
      {"a number body", "1"},
      {"a boolean body", "true"},
  };
  for (const auto& c : cases) {
    const auto got = web::DecodeIDList(c.body);
    EXPECT_FALSE(got.Ok()) << c.name;
    EXPECT_FALSE(got.Err().Message().empty()) << c.name;
  }
  // For an empty body the message is exactly "EOF".
  EXPECT_EQ(web::DecodeIDList("").Err().Message(), "EOF");
}

// The same rules apply to the paths key, also matched in any case, while an ids key is ignored
// here. A value that is not a list fails, and a missing key gives an empty list.
TEST(DecodePathList, ReadsPathsNotIDs) {
  const auto got = web::DecodePathList(R"({"ids":["x"],"Paths":["/a","/b"]})");
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got.Value().Paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(web::DecodePathList(R"({"paths":"x"})").Ok());
  EXPECT_TRUE(web::DecodePathList("{}").Value().Paths.empty());
}

// The list is sized once to its final length: a vector grown by doubling
// would hold up to twice the memory of millions of texts.
TEST(DecodeIDList, SizesTheListExactly) {
  // The first matching key holds 5 items and the later one 100000. Because the later key wins, the
  // capacity must equal 100000 exactly, which a vector grown by doubling would overshoot.
  std::string body = R"({"ids":["a","b","c","d","e"],"IDS":[)";
  // Only the first element is written without a leading comma.
  for (int i = 0; i < 100000; ++i) body += i ? ",\"\"" : "\"\"";
  body += "]}";
  const auto got = web::DecodeIDList(body);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got.Value().IDs.size(), 100000u);
  EXPECT_EQ(got.Value().IDs.capacity(), 100000u);

  // In the opposite case, a longer losing list must not leave its size behind. A capacity of 1
  // shows the result was sized to the winning key's single item, not to the three items before it.
  const auto shorterWins = web::DecodeIDList(R"({"ids":["1","2","3"],"IDS":["4"]})");
  EXPECT_EQ(shorterWins.Value().IDs, std::vector<std::string>{"4"});
  EXPECT_EQ(shorterWins.Value().IDs.capacity(), 1u);
}

}  // namespace
