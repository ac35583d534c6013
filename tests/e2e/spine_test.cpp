// links: support_service support_process support_raw_http
// The service binary over real sockets: the fallback redirect, the router's
// canonical-path redirects, the server's own answers and the listener's
// failures.
#include <gtest/gtest.h>

#include <thread>

#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

namespace {

using namespace fd::test;

std::string req(const std::string& method, const std::string& target, const std::string& extra = "",
                const std::string& version = "1.1") {
  return method + " " + target + " HTTP/" + version + "\r\nHost: docs.local\r\n" + extra + "\r\n";
}

class Spine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServiceEnv env;
    env.redirect_url = "https://docs.example/fall back?a=1&b=\xC3\xA9";
    service_ = new Service(env);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static Service* service_;
};
Service* Spine::service_ = nullptr;

TEST_F(Spine, StartsWithTheStartUpLine) {
  ASSERT_TRUE(service_->ready());
  auto lines = service_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Listening at :" + std::to_string(service_->port()));
}

TEST_F(Spine, FallbackRedirect) {
  ASSERT_TRUE(service_->ready());
  const std::string location = "https://docs.example/fall back?a=1&b=%c3%a9";
  const std::string body = "<a href=\"https://docs.example/fall back?a=1&amp;b=\xC3\xA9\">Temporary Redirect</a>.\n\n";
  struct Case {
    std::string method, target;
    bool content_type, has_body;
  } cases[] = {
      {"GET", "/", true, true},        {"GET", "/?x=1", true, true},  {"GET", "/alice", true, true},
      {"GET", "/alice/", true, true},  {"HEAD", "/", true, false},    {"POST", "/", false, false},
      {"DELETE", "/", false, false},   {"GET", "/favicon.ico", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = roundtrip(service_->port(), req(c.method, c.target), c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("Location"), location);
    EXPECT_EQ(r->has_header("Content-Type"), c.content_type);
    if (c.content_type) {
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(r->body, c.has_body ? body : "");
  }
}

TEST_F(Spine, CanonicalPathRedirects) {
  ASSERT_TRUE(service_->ready());
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/alice/manual", "/alice/manual/"},
      {"/alice/manual?ref=main", "/alice/manual/?ref=main"},
      {"//x", "/x"},
      {"/alice//manual/", "/alice/manual/"},
      {"/alice/manual/guide/../intro.html", "/alice/manual/intro.html"},
      {"/alice/manual/../../x", "/x"},
      {"/alice/manual/./", "/alice/manual/"},
      {"/alice//manual/?v=2", "/alice/manual/?v=2"},
      {"/al%20ice//manual/", "/al%20ice/manual/"},
      {"/a%2Fb/r", "/a/b/r/"},
      {"/%2E%2E/manual", "/manual/"},
      {"/caf%c3%a9/manual", "/caf%C3%A9/manual/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = roundtrip(service_->port(), req("GET", c.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->header("Location"), c.location);
    EXPECT_EQ(r->body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
}

TEST_F(Spine, StarTargets) {
  ASSERT_TRUE(service_->ready());
  auto r = roundtrip(service_->port(), req("OPTIONS", "*"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");

  RawConn c(service_->port());
  c.send(req("GET", "*"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c.closed());
}

TEST_F(Spine, ConnectionHandling) {
  ASSERT_TRUE(service_->ready());
  // A pipelined pair on one connection, answered in order.
  RawConn c(service_->port());
  c.send(req("GET", "/alice/manual") + req("GET", "/"));
  auto a = c.read();
  auto b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 301);
  EXPECT_EQ(b->status, 307);

  // A chunked request body is dropped and the connection serves on.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n" + req("HEAD", "/"));
  a = c.read();
  b = c.read(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 307);
  EXPECT_EQ(b->status, 307);

  // HTTP/1.0 without keep-alive: answered, then closed.
  RawConn old(service_->port());
  old.send("GET / HTTP/1.0\r\n\r\n");
  a = old.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 307);
  EXPECT_TRUE(old.closed());

  // A header past the limit: 431 and closed.
  RawConn big(service_->port());
  std::string fields;
  for (int i = 0; i < 21; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(52000, 'v') + "\r\n";
  big.send(req("GET", "/", fields));
  a = big.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_TRUE(big.closed());
}

TEST_F(Spine, TheRouterAndFallbackLogNothing) {
  ASSERT_TRUE(service_->ready());
  roundtrip(service_->port(), req("GET", "/"));
  roundtrip(service_->port(), req("GET", "/alice/manual"));
  auto lines = service_->lines();
  ASSERT_EQ(lines.size(), 1u) << lines.back();
}

// The listener: what PORT forms lead to and how its failures end.
struct ListenCase {
  std::string port;  // "@" stands for a free port
  bool listens;
  std::string fatal;  // the fatal line's text when it does not
};

class Listener : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Listener, StartsOrFailsWithItsLine) {
  const auto& c = GetParam();
  int free = free_port();
  std::string port = c.port;
  if (auto at = port.find('@'); at != std::string::npos) port.replace(at, 1, std::to_string(free));
  Process p(FORGEDOCS_BINARY,
            {"API_URL=http://127.0.0.1:9", "REDIRECT_URL=https://docs.example/", "API_TOKEN=t", "PORT=" + port});
  if (c.listens) {
    ASSERT_TRUE(p.wait_for_err("Listening at :" + port, std::chrono::seconds(10))) << p.err();
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      auto r = roundtrip(free, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      answered = r && r->status == 307;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(p.running());
    return;
  }
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  auto lines = unstamped_lines(p.err());
  ASSERT_EQ(lines.size(), 2u) << p.err();
  EXPECT_EQ(lines[0], "Listening at :" + port);
  std::string fatal = c.fatal;
  if (auto at = fatal.find('@'); at != std::string::npos) fatal.replace(at, 1, std::to_string(free));
  EXPECT_EQ(lines[1], fatal);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Listener,
    ::testing::Values(ListenCase{"@", true, ""}, ListenCase{"+@", true, ""}, ListenCase{"0@", true, ""},
                      ListenCase{"-1", false, "listen tcp: address -1: invalid port"},
                      ListenCase{"65536", false, "listen tcp: address 65536: invalid port"}));

TEST(ListenerInUse, PortTakenEndsWithAFatalLine) {
  Service first;
  ASSERT_TRUE(first.ready());
  std::string port = std::to_string(first.port());
  Process p(FORGEDOCS_BINARY,
            {"API_URL=http://127.0.0.1:9", "REDIRECT_URL=https://docs.example/", "API_TOKEN=t", "PORT=" + port});
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  auto lines = unstamped_lines(p.err());
  ASSERT_EQ(lines.size(), 2u) << p.err();
  EXPECT_EQ(lines[0], "Listening at :" + port);
  EXPECT_EQ(lines[1], "listen tcp :" + port + ": bind: address already in use");
}

TEST(ListenerZero, PortZeroPicksAPortAndSaysNothingMore) {
  Process p(FORGEDOCS_BINARY,
            {"API_URL=http://127.0.0.1:9", "REDIRECT_URL=https://docs.example/", "API_TOKEN=t", "PORT=0"});
  ASSERT_TRUE(p.wait_for_err("Listening at :0\n", std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(unstamped_lines(p.err()).size(), 1u);
}

}  // namespace
