// links: fd_codec
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace json = fd::json;

namespace {

// The record the forge answer is read into.
struct Response {
  // The starting text "unset" tells a member that was never written from one that was set to an
  // empty string.
  std::string encoding = "unset";
  std::string content = "unset";
  // The number is held as its text, so a value beyond any numeric type can still be recorded; no
  // value means that nothing was read.
  std::optional<std::string> size;

  // The field tables hold pointers to this object's own members, so the reader writes straight
  // into them. The tables themselves are needed only during the call.
  fd::Result<void> read(std::string_view doc) {
    const std::array texts{json::TextField{"encoding", &encoding}, json::TextField{"content", &content}};
    const std::array numbers{json::NumberField{"size", &size}};
    return json::read_fields(doc, texts, numbers);
  }
};

// The defaults equal the starting values in Response, so a row that leaves them out demands that
// the field stays untouched.
struct Case {
  const char* name;
  std::string doc;
  std::string encoding = "unset";
  std::string content = "unset";
};

// Every case gets a new Response, so no value carries over from the row before. A document that
// fails to read ends this function and skips the later rows, but the calling test goes on.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    auto res = r.read(c.doc);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.content, c.content);
  }
}

TEST(JsonReadFields, MatchingMembers) {
  // Keys are compared after unescaping, over their full length and only at the top level. Later
  // matches overwrite earlier ones, except that null changes nothing: "QQ==" followed by null
  // stays "QQ==". Skipped members may hold any valid JSON, even numbers too large for a double.
  check({
      {"both", R"({"encoding":"base64","content":"QQ=="})", "base64", "QQ=="},
      {"white space around", " \t\r\n{ \"content\" : \"x\" }\n ", "unset", "x"},
      {"missing members", R"({"name":"a.md"})"},
      {"empty object", "{}"},
      {"letter case", R"({"Encoding":"base64","CONTENT":"QQ=="})", "base64", "QQ=="},
      {"last wins", R"({"content":"QQ==","Content":"Qg=="})", "unset", "Qg=="},
      {"last wins, exact last", R"({"CONTENT":"Qg==","content":"QQ=="})", "unset", "QQ=="},
      {"null leaves value", R"({"content":"QQ==","content":null})", "unset", "QQ=="},
      {"null alone", R"({"content":null})"},
      {"top-level null", "null"},
      {"other members skipped whatever they hold",
       R"({"a":[1,{"content":5},[[]]],"b":{"content":{"x":true}},"c":1e400,"d":-12345678901234567890123456789,)"
       R"("e":true,"f":false,"g":null,"h":"s","content":"ok"})",
       "unset", "ok"},
      {"nested member of the same name", R"({"x":{"content":"inner"}})"},
      {"name needs the whole key", R"({"contents":"a","conten":"b","content ":"c"})"},
      {"escaped key", R"({"con\u0074ent":"x"})", "unset", "x"},
      {"empty string", R"({"content":""})", "unset", ""},
  });
}

TEST(JsonReadFields, ExactNameBeforeLetterCase) {
  std::string lower = "-", upper = "-";
  const std::array texts{json::TextField{"id", &lower}, json::TextField{"ID", &upper}};
  // "ID" goes to its exact field although the "id" field comes first in the list and differs only
  // in case. "id" then sets lower to 2, which "Id" overwrites with 3.
  ASSERT_TRUE(json::read_fields(R"({"ID":"1","id":"2","Id":"3"})", texts));
  EXPECT_EQ(upper, "1");
  EXPECT_EQ(lower, "3");  // "Id" matches neither exactly and goes to the first
}

// A surrogate without its partner becomes U+FFFD, the bytes EF BF BD. A proper pair is combined:
// d83d and de00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. In the run d800 d800 dc00 only the first
// is alone, and the other two form U+10000. For invalid UTF-8 each bad byte is replaced
// separately, so E2 82 before "x" gives two replacements.
TEST(JsonReadFields, StringEscapesAndUtf8) {
  // Some expected literals are split in two because a C++ hex escape takes every hex digit that
  // follows: without the gap, \xBD followed by b would be read as one number.
  check({
      {"simple escapes", R"({"content":"\"\\\/\b\f\n\r\t"})", "unset", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"({"content":"\u00e9\u20AC"})", "unset", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"({"content":"\ud83d\ude00"})", "unset", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"({"content":"a\ud800b"})", "unset", "a\xEF\xBF\xBD" "b"},
      {"high surrogate then other escape", R"({"content":"\ud800\u0041"})", "unset", "\xEF\xBF\xBD" "A"},
      {"lone low surrogate", R"({"content":"\udc00"})", "unset", "\xEF\xBF\xBD"},
      {"high, then a pair", R"({"content":"\ud800\ud800\udc00"})", "unset", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"escaped backslash before u", R"({"content":"\\ud800"})", "unset", "\\ud800"},
      {"surrogate at the end of a key", R"({"k\ud800":1,"content":"x"})", "unset", "x"},
      {"valid UTF-8 kept", "{\"content\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", "unset", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid byte", "{\"content\":\"a\xFF" "b\"}", "unset", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence", "{\"content\":\"\xE2\x82x\"}", "unset", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"overlong", "{\"content\":\"\xC0\xAF\"}", "unset", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "{\"content\":\"\xED\xA0\x80\"}", "unset",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"stray continuation after escape", "{\"content\":\"\\u00e9\xA9\"}", "unset", "\xC3\xA9\xEF\xBF\xBD"},
  });
}

struct ErrorCase {
  const char* name;
  std::string doc;
  std::string error;
};

// The whole message must match, position included. Fields must stay untouched even when a good
// member came before the bad one: in the "member number" row the encoding is read before content
// turns out to be a number, yet it stays "unset".
void check_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    auto res = r.read(c.doc);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, c.error);
    EXPECT_EQ(r.encoding, "unset") << "nothing is set on failure";
    EXPECT_EQ(r.content, "unset") << "nothing is set on failure";
    EXPECT_FALSE(r.size) << "nothing is set on failure";
  }
}

TEST(JsonReadFields, TypeErrors) {
  const std::string field = "json: cannot unmarshal ";
  // The message names the field as the caller declared it, not as the document spells it, so a bad
  // "Encoding" is reported as "encoding". With several wrong types the first in document order is
  // reported.
  check_errors({
      {"array", R"([{"content":"QQ=="}])", "json: cannot unmarshal array into response"},
      {"string", R"("QQ==")", "json: cannot unmarshal string into response"},
      {"number", "12", "json: cannot unmarshal number into response"},
      {"bool", " true ", "json: cannot unmarshal bool into response"},
      {"member number", R"({"encoding":"base64","content":5,"size":3})",
       "json: cannot unmarshal number into response field content of type string"},
      {"member bool", R"({"Encoding":false})",
       "json: cannot unmarshal bool into response field encoding of type string"},
      {"member object", R"({"content":{}})",
       "json: cannot unmarshal object into response field content of type string"},
      {"member array", R"({"content":["QQ=="]})",
       "json: cannot unmarshal array into response field content of type string"},
      {"first type error counts", R"({"content":1,"encoding":[]})",
       "json: cannot unmarshal number into response field content of type string"},
  });
}

TEST(JsonReadFields, SyntaxErrors) {
  using namespace std::string_literals;
  // Positions are byte offsets from 0. In the "trailing comma" row the closing brace is byte 7,
  // and in "leading zero" the 0 is already a whole number, so the 1 at byte 6 is the error. An
  // unterminated string is reported at the end of the input. The s suffix keeps the text behind an
  // embedded NUL, where a plain literal would be cut short.
  check_errors({
      {"empty", "", "invalid JSON at byte 0: the document is empty"},
      {"blank", "  \n", "invalid JSON at byte 3: the document is empty"},
      {"html page", "<html><body>secret</body></html>", "invalid JSON at byte 0: invalid value"},
      {"second value", "{} x", "invalid JSON at byte 3: the document root must not be followed by other values"},
      {"two objects", "{}{}", "invalid JSON at byte 2: the document root must not be followed by other values"},
      {"unclosed array", "[1,2", "invalid JSON at byte 4: missing a comma or ']' after an array element"},
      {"trailing comma", R"({"a":1,})", "invalid JSON at byte 7: missing a name for object member"},
      {"leading zero", R"({"a":01})", "invalid JSON at byte 6: missing a comma or '}' after an object member"},
      {"bad escape", R"({"a":"\x"})", "invalid JSON at byte 6: invalid escape character in string"},
      {"control character", "{\"a\":\"\x01\"}", "invalid JSON at byte 6: invalid escape character in string"},
      {"unterminated string", R"({"content":"QQ==)",
       "invalid JSON at byte 16: missing a closing quotation mark in string"},
      {"NUL after the value", "{}\0"s, "invalid JSON at byte 2: unexpected NUL byte"},
      {"NUL in a string", "{\"a\":\"x\0y\"}"s, "invalid JSON at byte 7: unexpected NUL byte"},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid JSON at byte 0: invalid value"},
      // A type error is only reported for an otherwise valid document.
      {"type error then syntax error", R"([1,2)", "invalid JSON at byte 4: missing a comma or ']' after an array element"},
      {"member type error then syntax error", R"({"content":1,)", "invalid JSON at byte 13: missing a name for object member"},
  });
}

TEST(JsonReadFields, NumbersOfAnySizeAreOnlyChecked) {
  // These values lie outside the range of a double. They must pass because a skipped number is
  // checked for its grammar and never refused for its size.
  check({
      {"huge exponent", R"({"a":1e400,"b":-1E+0400,"c":1.5e309,"d":0.1e-99999999999,"content":"x"})", "unset", "x"},
      {"many digits", "{\"a\":" + std::string(500, '9') + ".5,\"content\":\"x\"}", "unset", "x"},
  });
  // The grammar still holds for huge numbers: 1e400 is read whole from byte 5 to 9, and only the x
  // at byte 10 is refused.
  check_errors({
      {"exponent without digits", R"({"a":1e})", "invalid JSON at byte 7: miss exponent in number"},
      {"fraction without digits", R"({"a":1.})", "invalid JSON at byte 7: miss fraction part in number"},
      {"plus sign", R"({"a":+1})", "invalid JSON at byte 5: invalid value"},
      {"huge number with garbage", R"({"a":1e400x})", "invalid JSON at byte 10: missing a comma or '}' after an object member"},
  });
}

TEST(JsonReadFields, NumberFieldKeepsText) {
  // Number fields follow looser rules than text fields: a value of another type is no error and
  // leaves the field empty, as does a key in another letter case. A match keeps its digits exactly
  // as written, so -0.5e-3 is not normalised, and the last of two wins.
  const struct {
    std::string doc;
    std::optional<std::string> size;
  } cases[] = {
      {R"({"size":1234})", "1234"},
      {R"({"size":-0.5e-3})", "-0.5e-3"},
      {R"({"size":1e400})", "1e400"},
      {R"({"size":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"size":"12"})", std::nullopt},
      {R"({"size":null})", std::nullopt},
      {R"({"Size":12})", std::nullopt},  // exact name only
      {R"({"x":{"size":12}})", std::nullopt},
      {R"({"size":1,"size":2})", "2"},
  };
  for (const auto& c : cases) {
    Response r;
    ASSERT_TRUE(r.read(c.doc)) << c.doc;
    EXPECT_EQ(r.size, c.size) << c.doc;
  }
}

TEST(JsonReadFields, DeepNestingNeedsNoStack) {
  // A reader that called itself for each level would run out of stack at this depth, so nesting
  // has to be tracked without recursion, even inside a member that is skipped.
  const std::size_t depth = 200000;
  std::string doc = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"content\":\"x\"}";
  Response r;
  ASSERT_TRUE(r.read(doc));
  EXPECT_EQ(r.content, "x");

  // The wrong root type is reported only once the document has proved valid, so all 200000 levels
  // are still read before this error is returned.
  auto res = r.read(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "json: cannot unmarshal array into response");
}

TEST(JsonReadFields, ErrorNeverHoldsTheDocument) {
  // The documents put the marker in a value, a bare word, a key and an array, and cover both
  // syntax and type errors. Messages may name a declared field, but must not quote the input.
  for (const std::string doc : {"{\"content\":\"SECRET", "SECRET", "{\"SECRET\":1,", "[\"SECRET\"]", "{\"content\":[\"SECRET\"]}"}) {
    Response r;
    auto res = r.read(doc);
    ASSERT_FALSE(res) << doc;
    EXPECT_EQ(res.error().text.find("SECRET"), std::string::npos) << res.error().text;
  }
}

// The forge's answer: the large Base64 member is viewed where it was
// unescaped and decoded back into the same buffer.
TEST(JsonReadFieldsInPlace, DecodesContentIntoTheAnswerItself) {
  std::string data;
  // With i * 7 alone the data would repeat every 256 bytes, and a block decoded to the wrong place
  // could go unnoticed. The second term shifts the pattern: byte 0 is 0 but byte 256 is 1.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 + i / 251);
  // The first round has no line breaks, so the content needs no unescaping. In the second each
  // break is written as two characters and read as one, so the text shrinks inside the buffer and
  // the decoder must skip the breaks.
  for (const bool escaped_breaks : {false, true}) {
    std::string b64 = fd::base64::encode(data, escaped_breaks ? 60 : 0);
    std::string quoted;
    for (char c : b64) c == '\n' ? quoted += "\\n" : quoted += c;
    // A member follows the content, so the reader must still find its place in the document after
    // unescaping the long string.
    std::string body = R"({"name":"x.bin","path":"a/x.bin","size":)" + std::to_string(data.size()) +
                       R"(,"encoding":"base64","content":")" + quoted + R"(","_links":{"self":"u"}})";

    std::string encoding;
    // This view will point into body, so it holds only as long as body is neither changed nor
    // destroyed. The encoding and size have their own storage and outlive the decoding below.
    std::string_view content;
    std::optional<std::string> size;
    const std::array texts{json::TextField{"encoding", &encoding}};
    const std::array views{json::ViewField{"content", &content}};
    const std::array numbers{json::NumberField{"size", &size}};
    ASSERT_TRUE(json::read_fields_in_place(body, texts, views, numbers));
    EXPECT_EQ(encoding, "base64");
    EXPECT_EQ(size, std::to_string(data.size()));
    EXPECT_EQ(content, b64);
    // Both bounds show that the view lies within body and not in a separate buffer, which the
    // decoding into the same memory relies on.
    ASSERT_GE(content.data(), body.data());
    ASSERT_LE(content.data() + content.size(), body.data() + body.size());

    // The output starts at the front of body, ahead of the text being read, and every 4 characters
    // yield at most 3 bytes, so writing never overtakes reading. From here on content no longer
    // shows the Base64 text.
    auto n = fd::base64::decode(content, body.data());
    ASSERT_TRUE(n);
    // Cuts off what remains of the JSON text behind the decoded bytes.
    body.resize(*n);
    EXPECT_EQ(body, data) << (escaped_breaks ? "with" : "without") << " line breaks";
  }
}

TEST(JsonReadFieldsInPlace, ViewKeepsRawBytesAndFailureSetsNothing) {
  std::string_view content = "unset";
  const std::array views{json::ViewField{"Content", &content}};

  std::string doc = "{\"content\":\"Q\xFFQ\\u0041\"}";
  ASSERT_TRUE(json::read_fields_in_place(doc, {}, views));
  EXPECT_EQ(content, "Q\xFFQA");

  content = "unset";
  // The content is complete before the trailing comma makes the document invalid, so this catches
  // a reader that sets the view before it has reached the end.
  std::string bad = R"({"content":"QQ==",})";
  ASSERT_FALSE(json::read_fields_in_place(bad, {}, views));
  EXPECT_EQ(content, "unset");
}

}  // namespace
