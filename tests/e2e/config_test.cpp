// links: support_process
// The real binary started with a given environment: a bad configuration ends
// it with one fatal line and status 1; a good one reaches the start-up line.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

// One environment that must stop the service, with the message it must log.
struct FatalCase {
  const char* what;
  std::vector<std::string> env;
  std::string line;  // the one log line, stamp removed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FatalCase. It makes a failure show the case's description instead of raw bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.what; }

class Fatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(Fatal, WritesOneStampedLineAndExitsWithOne) {
  const auto& c = GetParam();
  fd::test::Process p(FORGEDOCS_BINARY, c.env);
  // The log is compared only after the process has ended, when no further line can come. Comparing
  // the whole vector makes an additional line fail as well as a wrong one.
  ASSERT_EQ(p.wait(20s), 1) << p.err();
  EXPECT_EQ(fd::test::unstamped_lines(p.err()), std::vector<std::string>{c.line}) << p.err();
}

// A complete, valid environment with one entry replaced or (value "") left out.
std::vector<std::string> env_with(const std::string& name, const std::string& entry) {
  std::vector<std::string> env;
  for (std::string n : {"API_URL", "REDIRECT_URL", "API_TOKEN", "PORT"}) {
    std::string def = n == "API_URL"        ? "API_URL=http://127.0.0.1:9/"
                      : n == "REDIRECT_URL" ? "REDIRECT_URL=https://docs.example/"
                      : n == "API_TOKEN"    ? "API_TOKEN=s3cret-token"
                                            : "PORT=8080";
    // `entry` is the complete "NAME=value" text, not the value alone. An empty one drops the
    // variable, so env_with("PORT", "") returns the other three entries.
    if (n != name)
      env.push_back(def);
    else if (!entry.empty())
      env.push_back(entry);
  }
  return env;
}

// The messages are compared byte for byte, so a change of wording in the service must be made here
// too. The first two cases lack several variables and expect API_URL to be the one reported.
// Values of blanks alone count as not set, and " 8080abc " is reported without its outer blanks.
// The case with a password and a bad port also requires that the password appears as "***" in the
// error, even though that URL does not parse.
INSTANTIATE_TEST_SUITE_P(
    Environments, Fatal,
    ::testing::Values(
        FatalCase{"empty environment", {}, R"(required environment variable "API_URL" was not set)"},
        FatalCase{"API_URL blank, rest missing", {"API_URL= \t\n"},
                  R"(required environment variable "API_URL" was not set)"},
        FatalCase{"API_URL blank in host", env_with("API_URL", "API_URL=http://a b/"),
                  R"(invalid API_URL "parse \"http://a b/\": invalid character \" \" in host name")"},
        FatalCase{"API_URL password and bad port", env_with("API_URL", "API_URL=http://bot:secret@a:b/"),
                  R"(invalid API_URL "parse \"http://bot:***@a:b/\": invalid port \":b\" after host")"},
        FatalCase{"API_URL upper case", env_with("API_URL", "API_URL=HTTPS://forge.example/"),
                  R"(invalid API_URL "HTTPS://forge.example/" - must being with http(s)://)"},
        FatalCase{"REDIRECT_URL missing", env_with("REDIRECT_URL", ""),
                  R"(required environment variable "REDIRECT_URL" was not set)"},
        FatalCase{"REDIRECT_URL ftp", env_with("REDIRECT_URL", "REDIRECT_URL=ftp://docs.example/"),
                  R"(invalid REDIRECT_URL "ftp://docs.example/" - must begin with "http(s)://")"},
        FatalCase{"API_TOKEN blank", env_with("API_TOKEN", "API_TOKEN=   "),
                  R"(required environment variable "API_TOKEN" was not set)"},
        FatalCase{"PORT missing", env_with("PORT", ""), R"(required environment variable "PORT" was not set)"},
        FatalCase{"PORT not a number", env_with("PORT", "PORT= 8080abc "), R"(invalid port number "8080abc")"}));

// The values carry blanks, tabs and a newline on purpose: the start line must show the bare port,
// so the service has to trim what it reads.
TEST(Startup, ValidConfigurationWritesTheStartLine) {
  int port = fd::test::free_port();
  std::string ps = std::to_string(port);
  fd::test::Process p(FORGEDOCS_BINARY, {"API_URL=  http://127.0.0.1:9/git/ ", "REDIRECT_URL=https://docs.example/",
                                         "API_TOKEN= t ", "PORT=\t" + ps + "\n"});
  // Waiting for the newline ensures that the first line is complete before it is compared.
  ASSERT_TRUE(p.wait_for_err("\n", 20s)) << p.err();
  auto lines = fd::test::unstamped_lines(p.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Listening at :" + ps);
  // A service that started well does not end by itself, so it is killed and waited for here.
  if (p.running()) {
    p.kill(SIGKILL);
    p.wait(20s);
  }
}

}  // namespace
