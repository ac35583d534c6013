// links: fd_codec
// Found by fuzzing the JSON field reader: a raw control byte inside a string
// must make the document malformed wherever it stands. The SSE2 string
// scanner of RapidJSON 1.1 tests "byte <= 0x19" instead of "byte < 0x20", so
// bytes 0x1A to 0x1F slipped through once the scan had reached a 16-byte
// boundary of the buffer, in values and member names alike; the smallest
// case was {"x":"abcdefghijklmnop\x1a"}.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace {

using fd::json::TextField;
using fd::json::ViewField;

// Every control byte, at every offset up to a few 16-byte blocks into the
// string (the buffer's alignment decides where the scanner changes pace), in
// a member that is asked for, in one that is skipped, and in a member name.
TEST(RegressJsonControlBytes, RawControlByteInAStringIsRefusedAtAnyOffset) {
  struct Place {
    const char* name;
    std::string (*doc)(const std::string& text);
  };
  const Place places[] = {
      {"asked-for value", [](const std::string& t) { return "{\"content\":\"" + t + "\"}"; }},
      {"skipped value", [](const std::string& t) { return "{\"other\":\"" + t + "\",\"content\":\"x\"}"; }},
      {"member name", [](const std::string& t) { return "{\"" + t + "\":1,\"content\":\"x\"}"; }},
  };
  std::vector<std::string> accepted;  // the cases that got through, for one readable failure
  for (const Place& place : places) {
    for (int b = 0x01; b < 0x20; ++b) {
      for (std::size_t at = 0; at < 48; ++at) {
        std::string text(at, 'a');
        text += static_cast<char>(b);
        text += "tail";
        const std::string doc = place.doc(text);
        const std::string name = std::string(place.name) + " byte " + std::to_string(b) + " at " + std::to_string(at);

        std::string content = "unchanged";
        const std::array texts{TextField{"content", &content}};
        if (fd::json::read_fields(doc, texts).has_value()) accepted.push_back(name);
        else EXPECT_EQ(content, "unchanged") << name;

        std::string buf = doc;
        std::string_view view;
        const std::array views{ViewField{"content", &view}};
        if (fd::json::read_fields_in_place(buf, {}, views).has_value()) accepted.push_back(name + " (in place)");
      }
    }
  }
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " malformed documents accepted, first: " << accepted.front()
                                << ", last: " << accepted.back();
}

// The same bytes written as escapes are text like any other.
TEST(RegressJsonControlBytes, EscapedControlBytesAreAccepted) {
  const std::string doc = "{\"content\":\"abcdefghijklmnopqrstuvwxyz\\u001a\\u001f\\u0001\"}";
  std::string content;
  const std::array texts{TextField{"content", &content}};
  ASSERT_TRUE(fd::json::read_fields(doc, texts).has_value());
  EXPECT_EQ(content, "abcdefghijklmnopqrstuvwxyz\x1a\x1f\x01");
}

}  // namespace
