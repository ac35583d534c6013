// links: fd_text
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The bytes of `s` in hex, for failure messages that must not depend on the
// quoting under test.
std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
    out += ' ';
  }
  return out;
}

struct Case {
  std::string in;
  std::string want;
};

// ---------------------------------------------------------------------------
// %q quoting

TEST(Quote, Table) {
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"docs/index.html", R"("docs/index.html")"},
      {" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}", R"(" ~!#$%&'()*+,-./:;<=>?@[]^_`{|}")"},
      // Quote and backslash.
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(\")", R"("\\\"")"},
      // The short escapes.
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"line\n", R"("line\n")"},
      // Other control bytes and DEL: \x with lower-case hex.
      {"\0"s, R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x1f", R"("\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")"},
      {"\xfe\xff", R"("\xfe\xff")"},
      {"\x80", R"("\x80")"},            // lone continuation byte
      {"\x85", R"("\x85")"},            // lone byte, not U+0085
      {"\xa0", R"("\xa0")"},            // lone byte, not U+00A0
      {"a\xc3", R"("a\xc3")"},          // truncated two-byte sequence
      {"\xe2\x82", R"("\xe2\x82")"},    // truncated three-byte sequence
      {"\xe2\x82x", R"("\xe2\x82x")"},  // truncated, then ASCII
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      {"\xc3\xc3\xa9", "\"\\xc3\xc3\xa9\""},  // bad lead, then a valid é
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xc1\xbf", R"("\xc1\xbf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},  // overlong, four bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      // Valid but not printable: \u or \U with lower-case hex.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen, a format character
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // A real U+FFFD stays; an invalid byte does not become one.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xef\xbf\xbd\xff", "\"\xef\xbf\xbd\\xff\""},
      // Printable characters beyond ASCII stay as they are.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining acute accent
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
      // Mixed.
      {"a\xff\xc3\xa9\n\"", "\"a\\xff\xc3\xa9\\n\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fd::quote(c.in), c.want) << "input " << hex(c.in);
  }
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "GET ";
  fd::append_quoted(out, "a b");
  fd::append_quoted(out, "\n");
  EXPECT_EQ(out, R"(GET "a b""\n")");
}

TEST(Quote, LongTextAroundEscapes) {
  const std::string plain(1000, 'p');
  EXPECT_EQ(fd::quote(plain + "\t" + plain), "\"" + plain + "\\t" + plain + "\"");
}

TEST(EscapedControls, OnlyControlBytesChange) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(quote " and \ stay)", R"(quote " and \ stay)"},
      {"a\nb\tc\r", R"(a\nb\tc\r)"},
      {"\0\x1b\x7f"s, R"(\x00\x1b\x7f)"},
      {"caf\xc3\xa9 \xff \xc2\xa0", "caf\xc3\xa9 \xff \xc2\xa0"},  // not control bytes
  };
  for (const auto& c : cases) {
    std::string out = ">";
    fd::append_escaped_controls(out, c.in);
    EXPECT_EQ(out, ">" + c.want) << hex(c.in);
  }
}

// ---------------------------------------------------------------------------
// Trimming

// Every character with the White_Space property, as UTF-8.
const std::vector<std::string> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xc2\x85",      // U+0085
    "\xc2\xa0",      // U+00A0
    "\xe1\x9a\x80",  // U+1680
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a",  // U+2000..U+200A
    "\xe2\x80\xa8",  // U+2028
    "\xe2\x80\xa9",  // U+2029
    "\xe2\x80\xaf",  // U+202F
    "\xe2\x81\x9f",  // U+205F
    "\xe3\x80\x80",  // U+3000
};

TEST(Trim, EachWhiteSpaceCharacterAtEachEnd) {
  for (const auto& ws : kWhiteSpace) {
    SCOPED_TRACE(hex(ws));
    EXPECT_EQ(fd::trim(ws + "x"), "x");
    EXPECT_EQ(fd::trim("x" + ws), "x");
    EXPECT_EQ(fd::trim(ws + ws + "a b" + ws), "a b");
    // Inside, it stays.
    EXPECT_EQ(fd::trim("a" + ws + "b"), "a" + ws + "b");
    EXPECT_EQ(fd::trim(ws + "a" + ws + ws + "b" + ws), "a" + ws + ws + "b");
  }
}

TEST(Trim, AllWhiteSpaceGivesEmpty) {
  std::string all;
  for (const auto& ws : kWhiteSpace) all += ws;
  EXPECT_EQ(fd::trim(all), "");
  EXPECT_EQ(fd::trim(""), "");
  EXPECT_EQ(fd::trim(" "), "");
  EXPECT_EQ(fd::trim("\xe3\x80\x80"), "");
}

TEST(Trim, KeepsWhatIsNotWhiteSpace) {
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"\x1c\x1d\x1e\x1f", "\x1c\x1d\x1e\x1f"},  // separators, not White_Space
      {"\xe2\x80\x8b" "a\xe2\x80\x8b", "\xe2\x80\x8b" "a\xe2\x80\x8b"},  // U+200B
      {"\xe1\xa0\x8e" "a", "\xe1\xa0\x8e" "a"},                          // U+180E
      {"\xef\xbb\xbf" "a", "\xef\xbb\xbf" "a"},                          // U+FEFF
      {"\xe2\x80\x8c", "\xe2\x80\x8c"},                                  // U+200C
      // A byte that is not valid UTF-8 is never white space, even when it
      // looks like the last byte of one.
      {"\x85" "a\x85", "\x85" "a\x85"},
      {"\xa0" "a\xa0", "\xa0" "a\xa0"},
      {" \x85 ", "\x85"},
      {"\x80\x80 a", "\x80\x80 a"},
      {"a\xe2\x80", "a\xe2\x80"},        // truncated U+2000
      {"\xe2\x80 a", "\xe2\x80 a"},
      {"a\x80\x80", "a\x80\x80"},        // continuations without their lead
      {"a\xe0\x80\xa0", "a\xe0\x80\xa0"},  // overlong form of U+0020
      {"\xc0\xa0" "a", "\xc0\xa0" "a"},    // overlong form of U+0020
      // Trimming stops at the first character that is not white space.
      {" \xc3\xa9 ", "\xc3\xa9"},
      {"\xc2\xa0\xc2\xa9\xc2\xa0", "\xc2\xa9"},  // U+00A9 between two U+00A0
      {"\xe2\x80\xa8\xe2\x80\xa7\xe2\x80\xa8", "\xe2\x80\xa7"},  // U+2027 is not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fd::trim(c.in), c.want) << hex(c.in);
  }
}

TEST(Trim, ReturnsAViewIntoItsArgument) {
  const std::string s = "  alice \t";
  const std::string_view t = fd::trim(s);
  EXPECT_EQ(t.data(), s.data() + 2);
  EXPECT_EQ(t.size(), 5u);
}

// ---------------------------------------------------------------------------
// Formatting

TEST(Format, Verbs) {
  const std::string user = "alice";
  EXPECT_EQ(fd::format("fetching file content %s:%s - %q", {user, "manual", "guide/intro.html"}),
            R"(fetching file content alice:manual - "guide/intro.html")");
  EXPECT_EQ(fd::format("GET %q", {std::string_view("http://f/a b")}), R"(GET "http://f/a b")");
  EXPECT_EQ(fd::format("%s|%v|%q", {"a\"b", "a\"b", "a\"b"}), R"(a"b|a"b|"a\"b")");
  EXPECT_EQ(fd::format("%d %d %d %v", {0, -42, LLONG_MIN, 7u}),
            "0 -42 -9223372036854775808 7");
  EXPECT_EQ(fd::format("%d", {std::size_t{18446744073709551}}), "18446744073709551");
  EXPECT_EQ(fd::format("%v %v", {5ms, std::chrono::seconds(1)}), "5ms 1s");
  EXPECT_EQ(fd::format("100%% of %s%%", {"it"}), "100% of it%");
  EXPECT_EQ(fd::format("no verbs", {}), "no verbs");
  EXPECT_EQ(fd::format("", {}), "");
}

TEST(Format, ErrorWritesItsText) {
  const fd::Error err{"bad \"thing\""};
  EXPECT_EQ(fd::format("%s", {err}), R"(bad "thing")");
  EXPECT_EQ(fd::format("%v", {err}), R"(bad "thing")");
  EXPECT_EQ(fd::format("%q", {err}), R"("bad \"thing\"")");
  EXPECT_EQ(fd::format("http: Accept error: %v; retrying in %v", {fd::Error{"accept: too many open files"}, 5ms}),
            "http: Accept error: accept: too many open files; retrying in 5ms");
}

TEST(Format, MissingAndExtraArguments) {
  EXPECT_EQ(fd::format("%s and %d and %q", {"a"}), "a and %!d(MISSING) and %!q(MISSING)");
  EXPECT_EQ(fd::format("%v", {}), "%!v(MISSING)");
  EXPECT_EQ(fd::format("%s", {"a", "b", 3}), "a");
  // %% takes no argument.
  EXPECT_EQ(fd::format("%%%s", {"x"}), "%x");
}

TEST(Format, VerbsThatDoNotSuitTheirArgument) {
  EXPECT_EQ(fd::format("%d", {"abc"}), "%!d(string=abc)");
  EXPECT_EQ(fd::format("%s", {5}), "%!s(int=5)");
  EXPECT_EQ(fd::format("%x", {"abc"}), "%!x(string=abc)");
  EXPECT_EQ(fd::format("end %", {"abc"}), "end %!(NOVERB)");
  EXPECT_EQ(fd::format("%q", {65}), "'A'");
  EXPECT_EQ(fd::format("%q", {'\'' + 0}), R"('\'')");
  EXPECT_EQ(fd::format("%q %d %s", {5ms, 5ms, 5ms}), R"("5ms" 5000000 5ms)");
}

TEST(Format, ToAppends) {
  std::string out = "x=";
  fd::format_to(out, "%d;", {1});
  fd::format_to(out, "%q", {"y"});
  EXPECT_EQ(out, R"(x=1;"y")");
}

// ---------------------------------------------------------------------------
// Durations

TEST(Duration, ShortForm) {
  using std::chrono::nanoseconds;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ms, "1ms"},
      {5ms, "5ms"},
      {10ms, "10ms"},
      {640ms, "640ms"},
      {1ms + 1ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-5ms, "-5ms"},
      {-90s, "-1m30s"},
      {nanoseconds(LLONG_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(LLONG_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(fd::format_duration(d), want) << d.count() << "ns";
  }
}

TEST(Duration, AcceptRetryDelays) {
  // The delays the HTTP server's accept loop writes, doubling up to 1s.
  std::string got;
  auto delay = std::chrono::milliseconds(5);
  for (int i = 0; i < 10; ++i) {
    got += fd::format_duration(delay) + " ";
    delay = std::min<std::chrono::milliseconds>(delay * 2, 1s);
  }
  EXPECT_EQ(got, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s ");
}

}  // namespace
