// links: fd_url fd_text
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- parse: the syntax check

struct CheckCase {
  std::string text;
  std::string error;  // empty: passes
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << fd::quote(c.text); }

class ParseCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ParseCheck, GivesExactErrorOrPasses) {
  const auto& c = GetParam();
  auto r = fd::url::parse(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().text;
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseCheck,
    ::testing::Values(
        // 1: control bytes in the part before "#"; the fragment is not checked for them.
        CheckCase{"http://a/\x01", R"(parse "http://a/\x01": invalid control character in URL)"},
        CheckCase{"http://a/x\x7f", R"(parse "http://a/x\x7f": invalid control character in URL)"},
        CheckCase{":\x01", R"(parse ":\x01": invalid control character in URL)"},
        CheckCase{"http://a/#\t", ""},
        // 2
        CheckCase{":foo", R"(parse ":foo": missing protocol scheme)"},
        CheckCase{"://a/b", R"(parse "://a/b": missing protocol scheme)"},
        // 3: no scheme (a digit or another character before the colon)
        CheckCase{"1http://a", R"(parse "1http://a": first path segment in URL cannot contain colon)"},
        CheckCase{"a b:c/d", R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
        CheckCase{"a/b:c", ""},
        CheckCase{"a?b:c", ""},
        // 4
        CheckCase{"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
        // 5
        CheckCase{"http://a:b/", R"(parse "http://a:b/": invalid port ":b" after host)"},
        CheckCase{"http://a:80x", R"(parse "http://a:80x": invalid port ":80x" after host)"},
        CheckCase{"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        CheckCase{"http://[::1]:8x/", R"(parse "http://[::1]:8x/": invalid port ":8x" after host)"},
        CheckCase{"http://a:/", ""},
        CheckCase{"http://a:8080/", ""},
        CheckCase{"http://[::1]:8080/", ""},
        // 6: escapes in the host must stand for bytes of 0x80 and above, or be %25
        CheckCase{"http://a%zz/", R"(parse "http://a%zz/": invalid URL escape "%zz")"},
        CheckCase{"http://a%4", R"(parse "http://a%4": invalid URL escape "%4")"},
        CheckCase{"http://a%41/", R"(parse "http://a%41/": invalid URL escape "%41")"},
        CheckCase{"http://a%2f/", R"(parse "http://a%2f/": invalid URL escape "%2f")"},
        CheckCase{"http://a%25b/", ""},
        CheckCase{"http://%C3%A9.example/", ""},
        CheckCase{"http://\xc3\xa9.example/", ""},
        // 7, and the one left-to-right pass of rows 6 and 7
        CheckCase{"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        CheckCase{"http://a{/", R"(parse "http://a{/": invalid character "{" in host name)"},
        CheckCase{"http://a b%zz/", R"(parse "http://a b%zz/": invalid character " " in host name)"},
        CheckCase{"http://a%zz b/", R"(parse "http://a%zz b/": invalid URL escape "%zz")"},
        CheckCase{"http://a!$&'()*+,;=<>\"_~-.b/", ""},
        // zone identifiers accept any well-formed escape, but not bad characters
        CheckCase{"http://[fe80::1%25en0]:8080/", ""},
        CheckCase{"http://[fe80::1%25%41]/", ""},
        CheckCase{"http://[fe80::1%41]/", R"(parse "http://[fe80::1%41]/": invalid URL escape "%41")"},
        CheckCase{"http://[fe80::1%25e n]/", R"(parse "http://[fe80::1%25e n]/": invalid character " " in host name)"},
        CheckCase{"http://[fe80::1%25%zz]/", R"(parse "http://[fe80::1%25%zz]/": invalid URL escape "%zz")"},
        // 8
        CheckCase{"http://a b@host/", R"(parse "http://a b@host/": invalid userinfo)"},
        CheckCase{"http://\xc3\xa9@host/", "parse \"http://\xc3\xa9@host/\": invalid userinfo"},
        CheckCase{"http://u:p@x@host/", ""},
        // 9
        CheckCase{"http://bot:%zz@host/", R"(parse "http://bot:%zz@host/": invalid URL escape "%zz")"},
        CheckCase{"http://bot:%41@host/", ""},
        // 10: only escapes matter in the path
        CheckCase{"http://a/%zz", R"(parse "http://a/%zz": invalid URL escape "%zz")"},
        CheckCase{"http://a/x%", R"(parse "http://a/x%": invalid URL escape "%")"},
        CheckCase{"/x/%4g", R"(parse "/x/%4g": invalid URL escape "%4g")"},
        CheckCase{"http://a/%41", ""},
        CheckCase{"http://a/my docs/\xc3\xa9", ""},
        // 11: the whole value is quoted
        CheckCase{"http://a/#%zz", R"(parse "http://a/#%zz": invalid URL escape "%zz")"},
        CheckCase{"mailto:x#%z", R"(parse "mailto:x#%z": invalid URL escape "%z")"},
        // opaque forms are only checked by row 11
        CheckCase{"mailto:a b%zz", ""},
        // the query is never tested
        CheckCase{"http://a/?%zz b\"{}", ""},
        // anything merely starting with "http" that reads as a path
        CheckCase{"httpdocs/", ""},
        CheckCase{"///a:b", ""},
        // first row that holds wins
        CheckCase{"http://a:b/%zz", R"(parse "http://a:b/%zz": invalid port ":b" after host)"},
        CheckCase{"http://a b@h:x/", R"(parse "http://a b@h:x/": invalid port ":x" after host)"},
        CheckCase{"http://[::1/%zz#%zz", R"(parse "http://[::1/%zz": missing ']' in host)"},
        CheckCase{"http://a/%zz#%zz", R"(parse "http://a/%zz": invalid URL escape "%zz")"},
        CheckCase{"//a b/", R"(parse "//a b/": invalid character " " in host name)"}));

// ---------------------------------------------------------------- parse: the split

struct SplitCase {
  std::string text;
  fd::url::Parts parts;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << fd::quote(c.text); }

class ParseSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ParseSplit, SplitsAndWritesBack) {
  const auto& c = GetParam();
  auto r = fd::url::parse(c.text);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->scheme, c.parts.scheme);
  EXPECT_EQ(r->opaque, c.parts.opaque);
  EXPECT_EQ(r->userinfo, c.parts.userinfo);
  EXPECT_EQ(r->has_authority, c.parts.has_authority);
  EXPECT_EQ(r->host, c.parts.host);
  EXPECT_EQ(r->path, c.parts.path);
  EXPECT_EQ(r->query, c.parts.query);
  EXPECT_EQ(r->fragment, c.parts.fragment);
  EXPECT_EQ(fd::url::to_string(*r), c.text);
}

fd::url::Parts parts(std::string scheme, std::string opaque, std::optional<std::string> userinfo,
                     bool authority, std::string host, std::string path,
                     std::optional<std::string> query, std::optional<std::string> fragment) {
  return {std::move(scheme), std::move(opaque), std::move(userinfo), authority,
          std::move(host),   std::move(path),   std::move(query),    std::move(fragment)};
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseSplit,
    ::testing::Values(
        SplitCase{"https://bot:pw@forge.example:8443/git/x?y=1#top",
                  parts("https", "", "bot:pw", true, "forge.example:8443", "/git/x", "y=1", "top")},
        SplitCase{"http://forge.example", parts("http", "", {}, true, "forge.example", "", {}, {})},
        SplitCase{"http://a/?", parts("http", "", {}, true, "a", "/", "", {})},
        SplitCase{"http://a/#", parts("http", "", {}, true, "a", "/", {}, "")},
        SplitCase{"http:///p", parts("http", "", {}, true, "", "/p", {}, {})},
        SplitCase{"mailto:x@y?s", parts("mailto", "x@y", {}, false, "", "", "s", {})},
        SplitCase{"http:/p", parts("http", "", {}, false, "", "/p", {}, {})},
        SplitCase{"//h/p", parts("", "", {}, true, "h", "/p", {}, {})},
        SplitCase{"///p", parts("", "", {}, false, "", "///p", {}, {})},
        SplitCase{"httpdocs/", parts("", "", {}, false, "", "httpdocs/", {}, {})},
        SplitCase{"/a/b?c#d", parts("", "", {}, false, "", "/a/b", "c", "d")}));

// ---------------------------------------------------------------- redact

TEST(Redact, HidesOnlyThePassword) {
  struct {
    std::string in, out;
  } cases[] = {
      {"https://bot:secret@forge.example/", "https://bot:***@forge.example/"},
      {"https://bot:p:w@h:8443/x?q=1#f", "https://bot:***@h:8443/x?q=1#f"},
      {"https://bot:pw@x@h/", "https://bot:***@h/"},  // user information runs to the last "@"
      {"https://bot:@h/", "https://bot:***@h/"},
      {"https://bot@forge.example/", "https://bot@forge.example/"},
      {"https://forge.example/a:b@c", "https://forge.example/a:b@c"},  // "@" in the path
      {"http://a b:secret@h/", "http://a b:secret@h/"},               // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(fd::url::redact(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- percent-encoding

TEST(EscapeSegment, EncodesEverythingButItsSafeSet) {
  struct {
    std::string in, out;
  } cases[] = {
      {"guide/intro.html", "guide%2Fintro.html"},
      {"my notes.md", "my%20notes.md"},
      {"o'neil", "o%27neil"},
      {"\xc3\xa9.md", "%C3%A9.md"},
      {"a+b=c", "a+b=c"},
      {"Az09-._~$&+:=@", "Az09-._~$&+:=@"},
      {";,?#%[]!*()\"", "%3B%2C%3F%23%25%5B%5D%21%2A%28%29%22"},
      {"\x01\x7f\xff", "%01%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fd::url::escape_segment(c.in), c.out) << c.in;
}

TEST(EscapePath, KeepsSlashesAndSubDelimiters) {
  struct {
    std::string in, out;
  } cases[] = {
      {"/a b/c;d,e", "/a%20b/c;d,e"},
      {"/100%", "/100%25"},
      {"/q?#", "/q%3F%23"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"/$&+:=@-._~", "/$&+:=@-._~"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
  };
  for (const auto& c : cases) EXPECT_EQ(fd::url::escape_path(c.in), c.out) << c.in;
}

TEST(Unescape, DecodesValidEscapesOnly) {
  EXPECT_EQ(fd::url::unescape("%41%2f%2F+x"), "A//+x");
  EXPECT_EQ(fd::url::unescape("%zz%4"), "%zz%4");
  EXPECT_EQ(fd::url::unescape("%%41"), "%A");
  EXPECT_EQ(fd::url::unescape("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(fd::url::unescape(fd::url::escape_path("/a b/%/\xc3\xa9")), "/a b/%/\xc3\xa9");
}

TEST(IsValidEscapedPath, AcceptsOnlyWhatAClientMayWrite) {
  struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"/a/b", true},
      {"/a%20b", true},
      {"/-._~!$&'()*+,;=:@[]", true},
      {"", true},
      {"/a b", false},
      {"/%zz", false},
      {"/%4", false},
      {"/?", false},
      {"/#", false},
      {"/\xc3\xa9", false},
      {"/\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fd::url::is_valid_escaped_path(c.in), c.ok) << c.in;
}

TEST(Clean, IsLexical) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"/a/./b/", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../a/../b", "../b"},  // a relative path keeps the ".." that leave it
      {"/a%2F../b", "/a%2F../b"},  // escapes are plain characters here
  };
  for (const auto& c : cases) EXPECT_EQ(fd::url::clean(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- the joiner

std::string contents_url(const std::string& base) {
  std::string formatted = fd::format("/repos/%s/%s/contents/%s",
                                     {fd::url::escape_segment("alice"), fd::url::escape_segment("manual"),
                                      fd::url::escape_segment("guide/intro.html")});
  return fd::url::join_path(base, {"api/v1", formatted});
}

TEST(JoinPath, ContentsUrlUnderEveryBasePath) {
  const std::string tail = "/api/v1/repos/alice/manual/contents/guide%2Fintro.html";
  struct {
    std::string base, url;
  } cases[] = {
      {"http://forge.example", "http://forge.example" + tail},
      {"http://forge.example/", "http://forge.example" + tail},
      {"http://forge.example/git", "http://forge.example/git" + tail},
      {"http://forge.example/git/", "http://forge.example/git" + tail},
      {"http://forge.example/a/b/../c//", "http://forge.example/a/c" + tail},
      {"http://forge.example?x=1", "http://forge.example" + tail + "?x=1"},
      {"http://forge.example/git?x=1#f", "http://forge.example/git" + tail + "?x=1#f"},
      {"https://bot:pw@forge.example:8443/", "https://bot:pw@forge.example:8443" + tail},
      // the base's own escapes stay; what it may not hold as it is gets escaped
      {"http://forge.example/a%2Fb", "http://forge.example/a%2Fb" + tail},
      {"http://forge.example/my docs/\xc3\xa9", "http://forge.example/my%20docs/%C3%A9" + tail},
      {"http://forge.example/../x", "http://forge.example/x" + tail},
      // a relative base stays relative
      {"httpdocs/", "httpdocs" + tail},
      {"httpdocs/../..", tail.substr(1)},
      {"http://a b/", ""},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(contents_url(c.base), c.url) << c.base;
}

TEST(JoinPath, KeepsATrailingSlashOfTheLastElementOnly) {
  EXPECT_EQ(fd::url::join_path("http://h/x/", {"a/"}), "http://h/x/a/");
  EXPECT_EQ(fd::url::join_path("http://h/x/", {"a"}), "http://h/x/a");
  EXPECT_EQ(fd::url::join_path("http://h/x/", {}), "http://h/x/");
  EXPECT_EQ(fd::url::join_path("http://h/x/", {"a/", "b/.."}), "http://h/x/a");
}

TEST(JoinPath, EscapesWhatTheElementsMayNotHold) {
  EXPECT_EQ(fd::url::join_path("http://h", {"a b", "c%2Fd", "e?f#g", "100%"}),
            "http://h/a%20b/c%2Fd/e%3Ff%23g/100%25");
}

}  // namespace
