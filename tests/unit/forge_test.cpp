// links: forgedocs_service
// The forge module alone: the API address it builds and how it reads the
// forge's answer.
#include <gtest/gtest.h>

#include "config.hpp"
#include "forge.hpp"

namespace {

using forgedocs::decodeanswer;
using forgedocs::endpoint;

TEST(Endpoint, JoinsTheBasePathApiAndTheContentsPath) {
  // The file path is passed in already escaped, so %2F must come out unchanged, neither decoded to
  // a slash nor escaped again to %252F.
  const std::string tail = "/api/v1/repos/alice/manual/contents/guide%2Fintro.html";
  // Each base is joined with the same tail. Trailing slashes must not double up, dot segments are
  // resolved (/a/b/../c// becomes /a/c), a query moves behind the joined path, and user info, port
  // and existing escapes such as %20 are kept.
  struct Case {
    std::string base, url;
  } cases[] = {
      {"https://forge.example", "https://forge.example" + tail},
      {"https://forge.example/", "https://forge.example" + tail},
      {"https://forge.example/git", "https://forge.example/git" + tail},
      {"https://forge.example/git/", "https://forge.example/git" + tail},
      {"https://forge.example/a/b/../c//", "https://forge.example/a/c" + tail},
      {"https://forge.example?x=1", "https://forge.example" + tail + "?x=1"},
      {"http://bot:pw@forge.example:3000/g%20it/", "http://bot:pw@forge.example:3000/g%20it" + tail},
  };
  for (const auto& c : cases) {
    // The base address is a global that endpoint() reads, so it has to be set before each call; it
    // keeps the last case's value afterwards.
    forgedocs::API_URL = c.base;
    EXPECT_EQ(endpoint("/repos/%s/%s/contents/%s", {"alice", "manual", "guide%2Fintro.html"}), c.url) << c.base;
  }
}

// An empty error marks a case that must succeed. An empty file cannot serve as that mark, because
// an empty file is itself a valid result.
struct AnswerCase {
  std::string name, body;
  std::string file;   // when ok
  std::string error;  // when not ok; a prefix is enough for the reader's own texts
};

TEST(DecodeAnswer, AcceptsOnlyBase64ContentInAnObject) {
  // The size member is compared with the decoded bytes, not the Base64 text: "aGk=" has four
  // characters but decodes to the two bytes of "hi", so size 2 passes and 3 fails. Base64 errors
  // count from the start of the content: in "aG k=" the blank is at byte 2. A null document gets
  // the same error as an object without an encoding.
  const AnswerCase cases[] = {
      {"file", R"({"type":"file","encoding":"base64","content":"aGVsbG8="})", "hello", ""},
      {"empty file", R"({"encoding":"base64","content":""})", "", ""},
      {"empty file with size", R"({"encoding":"base64","content":"","size":0})", "", ""},
      {"line-wrapped", "{\"encoding\":\"base64\",\"content\":\"aGVs\\nbG8=\\n\"}", "hello", ""},
      {"crlf-wrapped", "{\"encoding\":\"base64\",\"content\":\"aGVs\\r\\nbG8=\\r\\n\"}", "hello", ""},
      {"member case", R"({"Encoding":"base64","CONTENT":"aGk="})", "hi", ""},
      {"last member wins", R"({"encoding":"base64","content":"QQ==","Content":"Qg=="})", "B", ""},
      {"others ignored", R"({"n":1e400,"deep":[[[[{"a":null}]]]],"encoding":"base64","content":"aGk="})", "hi", ""},
      {"size agrees", R"({"encoding":"base64","content":"aGk=","size":2})", "hi", ""},
      {"null", "null", "", "expected base64 encoding, found \"\""},
      {"no encoding", R"({"content":"aGk="})", "", "expected base64 encoding, found \"\""},
      {"upper-case encoding", R"({"encoding":"BASE64","content":"aGk="})", "", "expected base64 encoding, found \"BASE64\""},
      {"null encoding", R"({"encoding":null,"content":"aGk="})", "", "expected base64 encoding, found \"\""},
      {"space in content", R"({"encoding":"base64","content":"aG k="})", "", "illegal base64 data at input byte 2"},
      {"no padding", R"({"encoding":"base64","content":"aGk"})", "", "illegal base64 data at input byte 0"},
      {"truncated by the forge", R"({"encoding":"base64","content":"","size":5000})", "",
       "response content has 0 bytes, expected 5000"},
      {"size disagrees", R"({"encoding":"base64","content":"aGk=","size":3})", "", "response content has 2 bytes, expected 3"},
      {"not json", "<html>nope</html>", "", "invalid JSON at byte 0"},
      {"empty body", "", "", "invalid JSON at byte 0"},
      {"cut off", R"({"encoding":"base64","cont)", "", "invalid JSON at byte"},
      {"directory", R"([{"name":"a"}])", "", "json: cannot unmarshal array"},
      {"string", R"("x")", "", "json: cannot unmarshal string"},
      {"number content", R"({"encoding":"base64","content":5})", "", "json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeanswer(c.body);
    if (c.error.empty()) {
      // A fatal assertion is needed, since the next line reads the value, which a failed result
      // does not have.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.file);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
      // The reader's errors never repeat the body.
      if (c.body.size() > 8) {
        EXPECT_EQ(r.error().text.find(c.body), std::string::npos);
      }
    }
  }
}

TEST(DecodeAnswer, LargeContentDecodesToTheSameBytes) {
  std::string file;
  // Since 7 and 256 share no factor, the bytes run through all 256 values before repeating, so
  // zero bytes and bytes above 127 are covered too.
  for (int i = 0; i < 300000; ++i) file += static_cast<char>(i * 7 % 256);
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < file.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four 6-bit indexes. The first bytes 0, 7,
    // 14 give indexes 0, 0, 28, 14, which is "AAcO". The casts to unsigned char keep bytes above
    // 127 from being sign-extended over the neighbouring bits.
    unsigned v = static_cast<unsigned char>(file[i]) << 16;
    if (i + 1 < file.size()) v |= static_cast<unsigned char>(file[i + 1]) << 8;
    if (i + 2 < file.size()) v |= static_cast<unsigned char>(file[i + 2]);
    b64 += abc[(v >> 18) & 63];
    b64 += abc[(v >> 12) & 63];
    b64 += i + 1 < file.size() ? abc[(v >> 6) & 63] : '=';
    b64 += i + 2 < file.size() ? abc[v & 63] : '=';
    // A backslash and the letter n are added, two characters, because a raw line feed is not
    // allowed inside a JSON string; the reader turns them into one.
    if (b64.size() % 61 == 60) b64 += "\\n";
  }
  // The length is a multiple of 3, so this Base64 text ends without padding. The size stands
  // before the content here, so the comparison cannot depend on member order.
  auto r = decodeanswer(R"({"encoding":"base64","size":300000,"content":")" + b64 + "\"}");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, file);
}

}  // namespace
