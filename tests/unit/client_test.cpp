// links: fd_client fd_text fd_url support_fake_forge
// The HTTP client against the fake forge over real sockets: what the forge
// sees, what the caller gets back, redirects, errors, pooling and
// concurrency. Settings read once per process (proxies, trust roots) are
// tested in client_env_test.cpp.
#include "platform/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "support/fake_forge.hpp"

namespace fd::http {
namespace {

using fd::test::CannedResponse;
using fd::test::FakeForge;
using fd::test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs one fetch on a fresh event loop on this thread.
Result<ClientResponse> run_fetch(ClientRequest req) {
  asio::io_context io;
  std::optional<Result<ClientResponse>> out;
  asio::co_spawn(io, fetch(std::move(req)), [&](std::exception_ptr e, Result<ClientResponse> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out.value();
}

Result<ClientResponse> get(const std::string& url,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  return run_fetch({"GET", url, std::move(headers)});
}

CannedResponse answer(int status, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

CannedResponse redirect(int status, std::string location) {
  return answer(status, "moved", {{"Location", std::move(location)}});
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string header_of(const ClientResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<absent>";
}

TEST(Client, SendsTheRequestAsGiven) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) { return answer(200, "ok"); });
  auto res = get(forge.url() + "/api/v1/repos/a/b/contents/x%2Fy.md?ref=main",
                 {{"Accept", "application/json"}, {"Authorization", "token s3cr3t"}});
  ASSERT_TRUE(res) << res.error().text;

  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/repos/a/b/contents/x%2Fy.md?ref=main");  // escapes go as written
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(forge.port()));
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "token s3cr3t");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.header("User-Agent"), "forgedocs/" FORGEDOCS_VERSION);
  EXPECT_FALSE(r.has_header("Cookie"));
  EXPECT_TRUE(r.body.empty());
}

TEST(Client, AddsNoHeadersOfItsOwnBeyondTheNecessary) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) { return answer(200); });
  ASSERT_TRUE(get(forge.url() + "/"));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : reqs[0].headers) names.push_back(h.first);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding"));
}

TEST(Client, PassesStatusHeadersAndBodyThrough) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, "{\"encoding\":\"base64\"}"},
      {404, "{\"message\":\"not found\"}"},
      {201, "created"},
      {204, ""},
      {500, std::string(3 << 20, 'x')},  // larger than any read buffer
  };
  FakeForge forge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    forge.respond([&](const RecordedRequest&) { return answer(c.status, c.body, {{"X-Forge", "yes"}}); });
    auto res = get(forge.url() + "/thing");
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.size(), c.body.size());
    EXPECT_TRUE(res->body == c.body);
    EXPECT_EQ(header_of(*res, "X-Forge"), "yes");
    EXPECT_EQ(res->url, forge.url() + "/thing");
  }
}

// 88000 bytes: "a gzip-encoded answer\n" 4000 times.
const char kGzip[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc8\xb1\x0d\x80\x20\x10\x00\xc0\xde\x29\x58\xc0\xa1"
    "\x3e\xf0\x21\x34\x60\xb4\x30\x71\x7a\x07\xe1\xae\xbc\x28\xfd\x1b\xd7\x99\xb3\xae\x96\xad\xc4\x7c"
    "\xde\xbc\x8f\xb0\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5"
    "\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad"
    "\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b"
    "\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a"
    "\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6"
    "\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5"
    "\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad"
    "\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b"
    "\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\x5a\x6b\xad\xb5\xd6\xda"
    "\xed\xf7\x07\x86\x23\x4b\xf4\xc0\x57\x01\x00";

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Client, DecodesAGzipAnswerItAskedFor) {
  FakeForge forge;
  const std::string gz(kGzip, sizeof kGzip - 1);
  forge.respond([&](const RecordedRequest&) {
    return answer(200, gz, {{"Content-Encoding", "gzip"}, {"X-Kept", "1"}});
  });
  auto res = get(forge.url() + "/gz");
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_TRUE(res->body == repeated("a gzip-encoded answer\n", 4000));
  EXPECT_EQ(header_of(*res, "Content-Encoding"), "<absent>");  // no longer applies
  EXPECT_EQ(header_of(*res, "Content-Length"), "<absent>");
  EXPECT_EQ(header_of(*res, "X-Kept"), "1");
}

TEST(Client, LeavesEncodingToACallerWhoChoseIt) {
  FakeForge forge;
  const std::string gz(kGzip, sizeof kGzip - 1);
  forge.respond([&](const RecordedRequest&) { return answer(200, gz, {{"Content-Encoding", "gzip"}}); });
  for (auto header : {std::pair<std::string, std::string>{"Accept-Encoding", "gzip"},
                      std::pair<std::string, std::string>{"Range", "bytes=0-"}}) {
    SCOPED_TRACE(header.first);
    forge.clear();
    auto res = get(forge.url() + "/gz", {header});
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_TRUE(res->body == gz);  // raw bytes, not decoded
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), header.first == "Range" ? "" : "gzip");
  }
}

TEST(Client, FollowsRedirectsOnTheSameHostWithAllHeaders) {
  FakeForge forge;
  forge.respond([&](const RecordedRequest& r) {
    if (r.target == "/dir/start") {
      auto a = redirect(302, "../next?x=1");  // relative
      a.headers.emplace_back("Set-Cookie", "session=1; Path=/");  // never sent back
      return a;
    }
    if (r.target == "/next?x=1") return redirect(301, forge.url() + "/final");
    return answer(200, "arrived");
  });
  auto res = get(forge.url() + "/dir/start", {{"Accept", "application/json"}, {"Authorization", "token t"}});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "arrived");
  EXPECT_EQ(res->url, forge.url() + "/final");

  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/next?x=1");
  EXPECT_EQ(reqs[2].target, "/final");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "token t") << r.target;
    EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
    EXPECT_FALSE(r.has_header("Cookie")) << r.target;
  }
}

TEST(Client, KeepsAuthorizationAcrossPortsOfTheSameHost) {
  FakeForge first, second;
  first.respond([&](const RecordedRequest&) { return redirect(307, second.url() + "/b"); });
  second.respond([](const RecordedRequest&) { return answer(200); });
  ASSERT_TRUE(get(first.url() + "/a", {{"Authorization", "token t"}}));
  auto reqs = second.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token t");
}

TEST(Client, DropsAuthorizationForAnotherHostForTheRestOfTheChain) {
  FakeForge forge;  // reached as 127.0.0.1 and as localhost
  const std::string ip = "http://127.0.0.1:" + std::to_string(forge.port());
  const std::string name = "http://localhost:" + std::to_string(forge.port());
  forge.respond([&](const RecordedRequest& r) {
    if (r.target == "/a") return redirect(302, name + "/b");
    if (r.target == "/b") return redirect(302, ip + "/c");  // back to the first host
    return answer(200);
  });
  auto res = get(ip + "/a", {{"Authorization", "token t"}, {"Accept", "application/json"}});
  ASSERT_TRUE(res) << res.error().text;

  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token t");
  EXPECT_FALSE(reqs[1].has_header("Authorization"));
  EXPECT_FALSE(reqs[2].has_header("Authorization"));
  for (const auto& r : reqs) EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
}

TEST(Client, RedirectsAreFollowedWithGetAndNoBody) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FakeForge forge;
    forge.respond([&](const RecordedRequest& r) {
      return r.target == "/form" ? redirect(status, "/done") : answer(200, "done");
    });
    auto res = run_fetch({"POST", forge.url() + "/form", {}});
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "done");
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_TRUE(reqs[1].body.empty());
    EXPECT_FALSE(reqs[1].has_header("Content-Length"));
  }
}

TEST(Client, StopsAfterTenRequests) {
  struct Case {
    int redirects;  // in the chain before a 200
    bool ok;
  };
  for (auto c : {Case{9, true}, Case{10, false}}) {
    SCOPED_TRACE(c.redirects);
    FakeForge forge;
    forge.respond([&](const RecordedRequest& r) {
      int n = std::stoi(r.target.substr(3));  // "/r/N"
      return n < c.redirects ? redirect(302, forge.url() + "/r/" + std::to_string(n + 1))
                             : answer(200, "end");
    });
    auto res = get(forge.url() + "/r/0");
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().text;
      EXPECT_EQ(res->body, "end");
      EXPECT_EQ(forge.requests().size(), 10u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text, "Get \"" + forge.url() + "/r/10\": stopped after 10 redirects");
      EXPECT_EQ(forge.requests().size(), 10u);
    }
  }
}

TEST(Client, ARedirectWithoutLocationIsTheAnswer) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) { return answer(302, "no location"); });
  auto res = get(forge.url() + "/x");
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "no location");
  EXPECT_EQ(forge.requests().size(), 1u);
}

TEST(Client, AnUnparsableLocationFailsTheFetch) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) { return redirect(302, "http://[::1"); });
  auto res = get(forge.url() + "/x");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text,
              StartsWith("Get \"" + forge.url() + "/x\": failed to parse Location header \"http://[::1\": "));
}

TEST(Client, ErrorsNameTheOperationAndTheUrlWithoutSecrets) {
  const std::string port = std::to_string(closed_port());
  struct Case {
    std::string method, url, prefix;
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:" + port + "/x", "Get \"http://127.0.0.1:" + port + "/x\": "},
      {"POST", "http://127.0.0.1:" + port + "/x", "Post \"http://127.0.0.1:" + port + "/x\": "},
      {"GET", "http://alice:pa55@127.0.0.1:" + port + "/x",
       "Get \"http://alice:***@127.0.0.1:" + port + "/x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = run_fetch({c.method, c.url, {{"Authorization", "token s3cr3t"}}});
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().text, StartsWith(c.prefix));
    EXPECT_GT(res.error().text.size(), c.prefix.size());  // a cause follows
    EXPECT_THAT(res.error().text, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(res.error().text, Not(HasSubstr("pa55")));
  }
  auto refused = get("http://127.0.0.1:" + port + "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Get \"http://127.0.0.1:" + port + "/x\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(Client, RefusesUrlsItCannotFetch) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"/relative/path", "Get \"/relative/path\": unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    auto res = get(c.url);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().text, c.error);
  }
  auto bad = get("http://[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, StartsWith("Get \"http://[::1/x\": "));
}

TEST(Client, RefusesHeadersThatWouldBreakTheRequestApart) {
  FakeForge forge;
  const std::string url = forge.url() + "/x";
  struct Case {
    std::pair<std::string, std::string> header;
    std::string error;
  };
  const Case cases[] = {
      {{"Authorization", "token s3cr3t\r\nX-Injected: 1"},
       "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {{"Authorization", "token s3cr3t\n"}, "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {{"Bad Name", "v"}, "Get \"" + url + "\": invalid header field name \"Bad Name\""},
      {{"", "v"}, "Get \"" + url + "\": invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    auto res = get(url, {c.header});
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().text, c.error);
  }
  EXPECT_TRUE(forge.requests().empty());
}

TEST(Client, AnswersWithoutFramingOrCutShortAreHandled) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    CannedResponse a;
    if (r.target == "/eof")  // body delimited by the end of the connection
      a.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
    else if (r.target == "/chunked")
      a.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    else  // promises more than it sends
      a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort";
    a.close = true;
    return a;
  });
  auto eof = get(forge.url() + "/eof");
  ASSERT_TRUE(eof) << eof.error().text;
  EXPECT_EQ(eof->body, "until the end");
  auto chunked = get(forge.url() + "/chunked");
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_EQ(chunked->body, "hello world");
  auto cut = get(forge.url() + "/cut");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text, StartsWith("Get \"" + forge.url() + "/cut\": "));
}

TEST(Client, ReusesOneConnectionForSequentialFetches) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) { return answer(200, r.target); });
  asio::io_context io;
  std::vector<std::string> bodies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          ClientRequest req{"GET", forge.url() + "/n" + std::to_string(i), {}};
          auto res = co_await fetch(std::move(req));
          bodies.push_back(res ? res->body : res.error().text);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_THAT(bodies, ::testing::ElementsAre("/n0", "/n1", "/n2", "/n3", "/n4"));
  EXPECT_EQ(forge.connections(), 1);
  for (const auto& r : forge.requests()) EXPECT_EQ(r.connection, 1);
}

// Starts `n` fetches at once on `io`; each gets the path it asked for back.
void spawn_fetches(asio::io_context& io, const std::string& base, int n, std::atomic<int>& good,
                   std::vector<std::string>& failures, std::mutex& mu) {
  for (int i = 0; i < n; ++i) {
    std::string path = "/p" + std::to_string(i);
    asio::co_spawn(io, fetch({"GET", base + path, {}}),
                   [&, path](std::exception_ptr e, Result<ClientResponse> r) {
                     if (e) std::rethrow_exception(e);
                     if (r && r->status == 200 && r->body == path) {
                       ++good;
                     } else {
                       std::lock_guard lock(mu);
                       failures.push_back(r ? path + " got " + r->body : r.error().text);
                     }
                   });
  }
}

TEST(Client, AHundredConcurrentFetchesOnOneLoopAllSucceed) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) { return answer(200, r.target); });
  asio::io_context io;
  std::atomic<int> good{0};
  std::vector<std::string> failures;
  std::mutex mu;
  spawn_fetches(io, forge.url(), 100, good, failures, mu);
  io.run();
  EXPECT_EQ(good, 100);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(forge.requests().size(), 100u);
}

TEST(Client, LoopsOnTwoThreadsFetchAtOnce) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) { return answer(200, r.target); });
  std::atomic<int> good{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      spawn_fetches(io, forge.url(), 30, good, failures, mu);
      io.run();
      spawn_fetches(io, forge.url(), 30, good, failures, mu);  // again, on pooled connections
      io.restart();
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 120);
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

TEST(Client, ALoopDestroyedMidFetchTearsDownCleanly) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) {
    CannedResponse a;
    a.hang = true;
    return a;
  });
  bool completed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, fetch({"GET", forge.url() + "/slow", {}}),
                   [&](std::exception_ptr, Result<ClientResponse>) { completed = true; });
    for (int i = 0; i < 500 && forge.requests().empty(); ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(forge.requests().size(), 1u);
  }  // the loop goes away with the fetch waiting
  EXPECT_FALSE(completed);

  // The client still works on a new loop afterwards.
  forge.respond([](const RecordedRequest&) { return answer(200, "fine"); });
  auto res = get(forge.url() + "/again");
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "fine");
}

TEST(Client, LimitsTheTlsHandshake) {
  // A listener that never accepts: the kernel completes the TCP handshake,
  // nobody answers the TLS one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  ClientSettings quick;
  quick.tls_handshake_timeout = std::chrono::milliseconds(200);
  configure_client(quick, 1);
  auto res = get(url);
  configure_client(ClientSettings{}, 1);
  ::close(fd);

  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "Get \"" + url + "\": TLS handshake timeout");
}

}  // namespace
}  // namespace fd::http
