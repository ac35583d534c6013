// links: forgedocs_service
#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace {

using forgedocs::API_TOKEN;
using forgedocs::API_URL;
using forgedocs::PORT;
using forgedocs::REDIRECT_URL;

const char* const kNames[] = {"API_URL", "REDIRECT_URL", "API_TOKEN", "PORT"};

// Each test starts from an environment without the four variables and with
// the four values empty.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) ::unsetenv(n);
    API_URL.clear(), REDIRECT_URL.clear(), API_TOKEN.clear(), PORT.clear();
  }
  void TearDown() override { SetUp(); }

  static void set(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
};

// ---------------------------------------------------------------- getvar

TEST_F(ConfigEnv, GetvarTrimsAndRefusesBlank) {
  struct {
    std::optional<std::string> value;
    std::optional<std::string> result;  // nullopt: the "not set" error
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\r\v\f", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80\xc2\x85", std::nullopt},  // U+00A0 U+3000 U+0085
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},
      {"\xff ", "\xff"},  // a stray byte is not white space
  };
  for (const auto& c : cases) {
    set("FD_TEST_VAR", c.value);
    auto r = forgedocs::getvar("FD_TEST_VAR");
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << fd::quote(c.value.value_or("<unset>"));
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << fd::quote(c.value.value_or("<unset>"));
      EXPECT_EQ(r.error().text, R"(required environment variable "FD_TEST_VAR" was not set)");
    }
  }
  ::unsetenv("FD_TEST_VAR");
}

// ---------------------------------------------------------------- loadconfig

struct Env {
  std::optional<std::string> api_url = "http://forge.example/";
  std::optional<std::string> redirect_url = "https://docs.example/";
  std::optional<std::string> token = "s3cret-token";
  std::optional<std::string> port = "8080";
};

struct LoadCase {
  const char* what;
  Env env;
  std::string error;  // empty: loads
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

class Load : public ConfigEnv, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, FirstFailureGivesItsMessage) {
  const auto& c = GetParam();
  set("API_URL", c.env.api_url);
  set("REDIRECT_URL", c.env.redirect_url);
  set("API_TOKEN", c.env.token);
  set("PORT", c.env.port);
  auto r = forgedocs::loadconfig();
  if (c.error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().text;
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
    EXPECT_EQ(r.error().text.find("s3cret-token"), std::string::npos);
  }
}

Env with(Env e, std::optional<std::string> Env::*field, std::optional<std::string> v) {
  e.*field = std::move(v);
  return e;
}
constexpr auto kApi = &Env::api_url;
constexpr auto kRedirect = &Env::redirect_url;
constexpr auto kToken = &Env::token;
constexpr auto kPort = &Env::port;
const Env kNone{std::nullopt, std::nullopt, std::nullopt, std::nullopt};

const std::string kNoApi = R"(required environment variable "API_URL" was not set)";
const std::string kNoRedirect = R"(required environment variable "REDIRECT_URL" was not set)";
const std::string kNoToken = R"(required environment variable "API_TOKEN" was not set)";
const std::string kNoPort = R"(required environment variable "PORT" was not set)";

INSTANTIATE_TEST_SUITE_P(
    Steps, Load,
    ::testing::Values(
        LoadCase{"all valid", {}, ""},
        // step 1, even with the other three missing
        LoadCase{"nothing set", kNone, kNoApi},
        LoadCase{"API_URL empty", with(kNone, kApi, ""), kNoApi},
        LoadCase{"API_URL white space", with({}, kApi, " \t\n "), kNoApi},
        LoadCase{"API_URL no-break spaces", with({}, kApi, "\xc2\xa0\xc2\xa0"), kNoApi},
        // step 2: the check's error text, quoted once more
        LoadCase{"API_URL blank in host", with({}, kApi, "http://a b/"),
                 R"(invalid API_URL "parse \"http://a b/\": invalid character \" \" in host name")"},
        LoadCase{"API_URL bad port", with({}, kApi, "http://a:b/"),
                 R"(invalid API_URL "parse \"http://a:b/\": invalid port \":b\" after host")"},
        LoadCase{"API_URL bad escape", with({}, kApi, "http://a/%zz"),
                 R"(invalid API_URL "parse \"http://a/%zz\": invalid URL escape \"%zz\"")"},
        LoadCase{"API_URL bad fragment escape", with({}, kApi, "http://a/#%zz"),
                 R"(invalid API_URL "parse \"http://a/#%zz\": invalid URL escape \"%zz\"")"},
        LoadCase{"API_URL empty port", with({}, kApi, "http://a:/"), ""},
        LoadCase{"API_URL good escape", with({}, kApi, "http://a/%41"), ""},
        // step 3: the prefix test is for the four bytes "http" only
        LoadCase{"API_URL upper case", with({}, kApi, "HTTPS://forge.example/"),
                 R"(invalid API_URL "HTTPS://forge.example/" - must being with http(s)://)"},
        LoadCase{"API_URL ftp", with({}, kApi, "ftp://forge.example/"),
                 R"(invalid API_URL "ftp://forge.example/" - must being with http(s)://)"},
        LoadCase{"API_URL relative", with({}, kApi, "httpdocs/"), ""},
        LoadCase{"API_URL http: only", with({}, kApi, "http:"), ""},
        // steps 4 to 6
        LoadCase{"REDIRECT_URL missing", with(with(with({}, kRedirect, {}), kToken, {}), kPort, {}),
                 kNoRedirect},
        LoadCase{"REDIRECT_URL blank", with({}, kRedirect, "\n"), kNoRedirect},
        LoadCase{"REDIRECT_URL blank in host", with({}, kRedirect, "http://a b/"),
                 R"(invalid REDIRECT_URL "parse \"http://a b/\": invalid character \" \" in host name")"},
        LoadCase{"REDIRECT_URL ftp", with({}, kRedirect, "ftp://x/"),
                 R"(invalid REDIRECT_URL "ftp://x/" - must begin with "http(s)://")"},
        // step 7
        LoadCase{"API_TOKEN missing", with(with({}, kToken, {}), kPort, {}), kNoToken},
        LoadCase{"API_TOKEN blank", with({}, kToken, " \t "), kNoToken},
        // step 8
        LoadCase{"PORT missing", with({}, kPort, {}), kNoPort},
        LoadCase{"PORT blank", with({}, kPort, "  "), kNoPort},
        LoadCase{"PORT 8080abc", with({}, kPort, "8080abc"), R"(invalid port number "8080abc")"},
        LoadCase{"PORT 80.0", with({}, kPort, "80.0"), R"(invalid port number "80.0")"},
        LoadCase{"PORT 0x50", with({}, kPort, "0x50"), R"(invalid port number "0x50")"},
        LoadCase{"PORT 1_000", with({}, kPort, "1_000"), R"(invalid port number "1_000")"},
        LoadCase{"PORT +", with({}, kPort, "+"), R"(invalid port number "+")"},
        LoadCase{"PORT +-1", with({}, kPort, "+-1"), R"(invalid port number "+-1")"},
        LoadCase{"PORT blank inside", with({}, kPort, " 80 80 "), R"(invalid port number "80 80")"},
        LoadCase{"PORT 2^63", with({}, kPort, "9223372036854775808"),
                 R"(invalid port number "9223372036854775808")"},
        LoadCase{"PORT -2^63-1", with({}, kPort, "-9223372036854775809"),
                 R"(invalid port number "-9223372036854775809")"},
        LoadCase{"PORT huge", with({}, kPort, "99999999999999999999"),
                 R"(invalid port number "99999999999999999999")"},
        // first failure wins
        LoadCase{"API_URL bad, rest bad too",
                 Env{"ftp://x/", "ftp://y/", std::nullopt, "x"},
                 R"(invalid API_URL "ftp://x/" - must being with http(s)://)"},
        LoadCase{"REDIRECT_URL bad, PORT bad", with(with({}, kRedirect, "http://a:b/"), kPort, "x"),
                 R"(invalid REDIRECT_URL "parse \"http://a:b/\": invalid port \":b\" after host")"},
        // passwords in configured URLs are hidden in every message
        LoadCase{"password, bad host", with({}, kApi, "http://bot:secret@a b/"),
                 R"(invalid API_URL "parse \"http://bot:***@a b/\": invalid character \" \" in host name")"},
        LoadCase{"password, bad userinfo", with({}, kApi, "http://bot:sec ret@a/"),
                 R"(invalid API_URL "parse \"http://bot:***@a/\": invalid userinfo")"},
        LoadCase{"password, bad fragment", with({}, kApi, "http://bot:secret@a/#%zz"),
                 R"(invalid API_URL "parse \"http://bot:***@a/#%zz\": invalid URL escape \"%zz\"")"},
        LoadCase{"password, no scheme", with({}, kApi, "1http://bot:secret@a/"),
                 R"(invalid API_URL "parse \"1http://bot:***@a/\": first path segment in URL cannot contain colon")"},
        LoadCase{"password, prefix", with({}, kApi, "HTTP://bot:secret@a/"),
                 R"(invalid API_URL "HTTP://bot:***@a/" - must being with http(s)://)"},
        LoadCase{"password, redirect syntax", with({}, kRedirect, "https://u:secret@a:b/"),
                 R"(invalid REDIRECT_URL "parse \"https://u:***@a:b/\": invalid port \":b\" after host")"},
        LoadCase{"password, redirect prefix", with({}, kRedirect, "ftp://u:secret@a/"),
                 R"(invalid REDIRECT_URL "ftp://u:***@a/" - must begin with "http(s)://")"}));

// PORT forms that read as signed 64-bit decimal integers pass unchanged;
// whether they are usable ports is left to the listener.
TEST_F(ConfigEnv, PortFormsThatPassStayAsWritten) {
  struct {
    std::string value, stored;
  } cases[] = {
      {"8080", "8080"},   {" 8080\n", "8080"}, {"+8080", "+8080"},
      {"-1", "-1"},       {"0", "0"},          {"08080", "08080"},
      {"65536", "65536"}, {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  set("API_URL", "http://forge.example/");
  set("REDIRECT_URL", "https://docs.example/");
  set("API_TOKEN", "t");
  for (const auto& c : cases) {
    set("PORT", c.value);
    auto r = forgedocs::loadconfig();
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().text;
    EXPECT_EQ(PORT, c.stored);
  }
}

TEST_F(ConfigEnv, StoresTrimmedValuesAndTheAuthorizationValue) {
  set("API_URL", "  http://forge.example/git \n");
  set("REDIRECT_URL", "\thttps://docs.example/a b ");
  set("API_TOKEN", "\xc2\xa0 abc def \r\n");
  set("PORT", " +8080 ");
  ASSERT_TRUE(forgedocs::loadconfig().has_value());
  EXPECT_EQ(API_URL, "http://forge.example/git");
  EXPECT_EQ(REDIRECT_URL, "https://docs.example/a b");
  EXPECT_EQ(API_TOKEN, "token abc def");
  EXPECT_EQ(PORT, "+8080");
}

TEST_F(ConfigEnv, ValuesLoadedBeforeAFailureStaySet) {
  set("API_URL", "http://forge.example/");
  set("REDIRECT_URL", "https://docs.example/");
  set("API_TOKEN", "abc");
  set("PORT", "http");
  ASSERT_FALSE(forgedocs::loadconfig().has_value());
  EXPECT_EQ(API_URL, "http://forge.example/");
  EXPECT_EQ(REDIRECT_URL, "https://docs.example/");
  EXPECT_EQ(API_TOKEN, "token abc");
}

TEST(IsInt64, Bounds) {
  EXPECT_TRUE(forgedocs::is_int64("9223372036854775807"));
  EXPECT_FALSE(forgedocs::is_int64("9223372036854775808"));
  EXPECT_TRUE(forgedocs::is_int64("-9223372036854775808"));
  EXPECT_FALSE(forgedocs::is_int64("-9223372036854775809"));
  EXPECT_TRUE(forgedocs::is_int64("-0000000000000000000000009223372036854775808"));
  EXPECT_FALSE(forgedocs::is_int64("18446744073709551626"));  // wraps to a small number in 64 bits
  EXPECT_FALSE(forgedocs::is_int64(""));
  EXPECT_FALSE(forgedocs::is_int64("-"));
}

}  // namespace
