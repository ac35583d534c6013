// links: fd_codec
// Found by fuzzing the JSON field reader: numbers too big for the underlying
// parser are rewritten to a zero of the same length before it runs, and the
// rewrite started at any "-" or digit, also in the middle of a malformed
// token. In {"a":1-1E999} the "-1E999" became "0e0000", the parser saw the
// valid number 10e0000, and the malformed document was accepted.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "platform/json.hpp"

namespace {

using fd::json::NumberField;
using fd::json::TextField;

struct Case {
  const char* doc;
  bool ok;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.doc; }

class RegressJsonNumberTokens : public testing::TestWithParam<Case> {};

TEST_P(RegressJsonNumberTokens, OnlyWholeNumbersAreRewritten) {
  const Case& c = GetParam();
  std::string content = "unchanged";
  std::optional<std::string> size;
  const std::array texts{TextField{"content", &content}};
  const std::array numbers{NumberField{"size", &size}};
  EXPECT_EQ(fd::json::read_fields(c.doc, texts, numbers).has_value(), c.ok) << c.doc;
  if (!c.ok) {
    EXPECT_EQ(content, "unchanged");
    EXPECT_FALSE(size.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegressJsonNumberTokens,
    testing::Values(
        // A malformed token whose tail alone would be a huge number.
        Case{R"({"a":1-1E999,"content":"x"})", false}, Case{R"({"a":1.5-1E999})", false},
        Case{R"({"a":[1,2-1e400]})", false}, Case{R"({"size":7-1E999})", false},
        Case{R"({"a":12-123456789e9999})", false}, Case{R"({"a":1e5-1e999})", false},
        // Huge numbers that are whole tokens stay valid.
        Case{R"({"a":1E999,"content":"x"})", true}, Case{R"({"a":-1E999})", true},
        Case{R"({"a":[1E999,-2e400]})", true}, Case{R"({"a":{"b":1e999}})", true}));

// The text of a rewritten number is what the document wrote.
TEST(RegressJsonNumberTokensText, AHugeSizeKeepsItsText) {
  std::optional<std::string> size;
  const std::array numbers{NumberField{"size", &size}};
  ASSERT_TRUE(fd::json::read_fields(R"({"size":-12e999})", {}, numbers).has_value());
  EXPECT_EQ(size, "-12e999");
}

}  // namespace
