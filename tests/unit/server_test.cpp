// links: fd_http fd_text support_raw_http
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/http/server.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace fd::http;
using fd::test::RawConn;
using fd::test::roundtrip;

// A server on an ephemeral port whose handler acts on the request path:
//   /size/N       writes N bytes
//   /writes/K/N   writes N bytes K times
//   /echo         writes "path|raw_path|query|method"
//   /type         sets a Content-Type and writes a little
//   /throw        throws
//   /close        sets "Connection: close"
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.threads = 2;
    o.sniff = [](std::string_view body) -> std::string_view {
      return body.starts_with("<html") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    };
    o.log = [this](std::string_view note) {
      std::lock_guard lock(mu_);
      notes_.emplace_back(note);
    };
    o.handler = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      std::string_view p = r.path;
      if (p.starts_with("/size/")) {
        std::size_t n = std::stoul(std::string(p.substr(6)));
        co_await w.write(std::string(n, 'a'));
      } else if (p.starts_with("/writes/")) {
        auto rest = p.substr(8);
        auto slash = rest.find('/');
        int k = std::stoi(std::string(rest.substr(0, slash)));
        std::size_t n = std::stoul(std::string(rest.substr(slash + 1)));
        for (int i = 0; i < k; ++i) co_await w.write(std::string(n, char('a' + i % 26)));
      } else if (p == "/echo") {
        co_await w.write(r.path + "|" + r.raw_path + "|" + r.query + "|" + r.method);
      } else if (p == "/type") {
        w.header().set("Content-Type", "image/png");
        co_await w.write("<html>");
      } else if (p == "/html") {
        co_await w.write("<html>hi");
      } else if (p == "/throw") {
        throw std::runtime_error("boom");
      } else if (p == "/close") {
        w.header().set("Connection", "close");
        co_await w.write("bye");
      } else if (p == "/status") {
        w.write_header(404);
      }
    };
    auto s = Server::listen(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    server_ = std::move(*s);
    port_ = server_->port();
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

std::string get(const std::string& target, const std::string& method = "GET", const std::string& version = "1.1",
                const std::string& extra = "") {
  return method + " " + target + " HTTP/" + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

TEST_F(ServerTest, FramingFollowsTheHeldBackBody) {
  struct Case {
    std::string request;
    bool head;
    int status;
    std::string length;  // "" = no Content-Length
    bool chunked;
    std::size_t body;
  } cases[] = {
      {get("/size/0"), false, 200, "0", false, 0},
      {get("/size/1"), false, 200, "1", false, 1},
      {get("/size/2048"), false, 200, "2048", false, 2048},
      {get("/size/2049"), false, 200, "", true, 2049},
      {get("/writes/3/1000"), false, 200, "", true, 3000},
      {get("/writes/2/1024"), false, 200, "2048", false, 2048},
      {get("/size/4194304"), false, 200, "", true, 4194304},
      {get("/size/0", "POST"), false, 200, "0", false, 0},
      {get("/size/10", "HEAD"), true, 200, "10", false, 0},
      {get("/size/0", "HEAD"), true, 200, "", false, 0},
      {get("/size/5000", "HEAD"), true, 200, "", false, 0},
      {get("/status"), false, 404, "0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.send(c.request);
    auto r = conn.read(c.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Length"), c.length);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->body.size(), c.body);
    EXPECT_FALSE(c.head && r->has_header("Transfer-Encoding"));
    // The type is sniffed from the first bytes, however they were written.
    if (!c.head && c.body > 0) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
    // The connection stays usable after every one of these.
    conn.send(get("/size/3"));
    auto again = conn.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "aaa");
  }
}

TEST_F(ServerTest, LargeBodyArrivesWhole) {
  auto r = roundtrip(port_, get("/writes/5/3000"));
  ASSERT_TRUE(r);
  std::string expect;
  for (int i = 0; i < 5; ++i) expect += std::string(3000, char('a' + i));
  EXPECT_EQ(r->body, expect);
}

TEST_F(ServerTest, Http10GetsCloseDelimitedBodiesAndKeepAliveOnRequest) {
  RawConn a(port_);
  a.send("GET /size/2049 HTTP/1.0\r\n\r\n");
  auto r = a.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_length);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body.size(), 2049u);

  RawConn b(port_);
  b.send("GET /size/5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = b.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  EXPECT_EQ(r->header("Content-Length"), "5");
  b.send("GET /size/2 HTTP/1.0\r\n\r\n");
  r = b.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aa");
  EXPECT_TRUE(b.closed());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConn c(port_);
  std::string batch;
  for (int i = 1; i <= 20; ++i) batch += get("/size/" + std::to_string(i));
  batch += get("/size/3000");
  c.send(batch);
  for (int i = 1; i <= 20; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body.size(), static_cast<std::size_t>(i));
  }
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body.size(), 3000u);
}

TEST_F(ServerTest, RequestBodiesAreDiscardedAndTheConnectionReused) {
  RawConn c(port_);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
         get("/echo?after=1"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/echo|/echo||POST");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/echo|/echo|after=1|GET");

  c.send("PUT /size/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + get("/size/2"));
  r = c.read();
  ASSERT_TRUE(r);
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aa");
}

TEST_F(ServerTest, AnOversizedBodyClosesTheConnectionAfterTheAnswer) {
  RawConn c(port_);
  c.send("POST /size/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(300000, 'x'));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, ExpectContinueGetsTheFinalAnswerAtOnce) {
  RawConn c(port_);
  c.send("POST /size/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, HeaderSizeLimit) {
  // Just inside the limit passes (a megabyte in many fields, or in the
  // target); past it the answer is 431 and the connection closes before any
  // handler runs. A single field value past 64 KiB is refused the same way.
  std::string fields;
  for (int i = 0; i < 20; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(52000, 'v') + "\r\n";
  auto ok = roundtrip(port_, get("/size/1", "GET", "1.1", fields));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  ok = roundtrip(port_, get("/size/1?" + std::string(1000000, 'q')));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  for (const std::string& extra : {fields + "X-More: " + std::string(20000, 'v') + "\r\n",
                                   "X-Big: " + std::string(70000, 'v') + "\r\n"}) {
    RawConn c(port_);
    c.send(get("/size/1", "GET", "1.1", extra));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closed());
  }
  EXPECT_TRUE(notes().empty());
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string cases[] = {
      "GET /size/1 HTTP/1.1\r\n\r\n",                    // no Host
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",           // bad escape
      "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n",            // short escape
      "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",          // not a request URI
      "BAD\r\n\r\n",                                      // no request line
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",  // header without colon
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",     // two Hosts
  };
  for (const auto& req : cases) {
    SCOPED_TRACE(req);
    RawConn c(port_);
    c.send(req);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(ServerTest, TargetsAreSplitIntoPathAndQuery) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/echo", "/echo|/echo||GET"},
      {"/ech%6F?x=1&y=%20", "/echo|/ech%6F|x=1&y=%20|GET"},
      {"http://other.example/echo?q", "/echo|/echo|q|GET"},
  };
  for (const auto& c : cases) {
    auto r = roundtrip(port_, get(c.target));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(ServerTest, OptionsStar) {
  RawConn c(port_);
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
}

TEST_F(ServerTest, HeadersAddedByTheServer) {
  auto r = roundtrip(port_, get("/html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(std::regex_match(r->header("Date"),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} "
                                          "\\d\\d:\\d\\d:\\d\\d GMT")))
      << r->header("Date");
  r = roundtrip(port_, get("/type"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "image/png");
  r = roundtrip(port_, get("/size/0"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Content-Type"));
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  RawConn a(port_);
  a.send(get("/size/1", "GET", "1.1", "Connection: close\r\n"));
  auto r = a.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(a.closed());

  RawConn b(port_);
  b.send(get("/close"));
  r = b.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(b.closed());
}

TEST_F(ServerTest, AFailingHandlerClosesOnlyItsConnection) {
  RawConn bystander(port_);
  RawConn c(port_);
  c.send(get("/throw"));
  EXPECT_FALSE(c.read(false, std::chrono::seconds(5)));
  EXPECT_TRUE(c.closed());
  auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].starts_with("http: panic serving 127.0.0.1:")) << n[0];
  EXPECT_NE(n[0].find("boom"), std::string::npos);
  bystander.send(get("/size/1"));
  EXPECT_TRUE(bystander.read());
}

TEST(ServerListen, Errors) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  auto first = Server::listen(o);
  ASSERT_TRUE(first);
  std::string port = std::to_string((*first)->port());

  o.addr = "127.0.0.1:" + port;
  auto again = Server::listen(o);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  for (std::string bad : {"-1", "65536", "80a", ""}) {
    o.addr = ":" + bad;
    auto r = Server::listen(o);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "listen tcp: address " + bad + ": invalid port");
  }
  o.addr = ":+0";
  EXPECT_TRUE(Server::listen(o));
}

}  // namespace
