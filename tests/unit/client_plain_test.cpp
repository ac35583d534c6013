// links: fd_client fd_text fd_url support_fake_forge
// The plain-http transport against the fake forge over real sockets: which
// exchanges it takes, the request it writes, how it reads every framing of
// an answer, its keep-alive pool (reuse, the idle cap, the idle timeout, the
// one retry after a stale pooled connection), its error texts, and
// concurrency and teardown on one loop.
#include "platform/http/client_plain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <thread>

#include "support/fake_forge.hpp"

namespace fd::http::detail {
namespace {

using fd::test::CannedResponse;
using fd::test::FakeForge;
using fd::test::RecordedRequest;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Leaves `https` at its default whatever the scheme of the URL, so a test that needs the flag sets
// it on the result.
TransferSpec spec_for(std::string url, HeaderList headers = {}, bool gzip = false, std::string method = "GET") {
  TransferSpec s;
  s.method = std::move(method);
  s.url = std::move(url);
  s.headers = std::move(headers);
  s.want_gzip = gzip;
  return s;
}

// Runs one exchange to its end on `io` (which may hold pooled connections).
TransferOutcome run_one(asio::io_context& io, TransferSpec spec) {
  // Stays empty if the handler never runs. value() then throws, and the test fails instead of
  // checking an outcome that does not exist.
  std::optional<TransferOutcome> out;
  asio::co_spawn(io, Plain::of(io).perform(std::move(spec)), [&](std::exception_ptr e, TransferOutcome o) {
    // An exception thrown in a handler comes out of io.run(), so it reaches the test itself.
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  });
  // A run that ended for lack of work leaves the context stopped, and a further run() would return
  // at once. Tests call this several times on one loop, so the state is reset each time.
  io.restart();
  io.run();  // returns once the exchange is done: the idle pool holds no work
  return out.value();
}

// The loop and its pool end with this call, so exchanges made this way never share a connection.
// Tests of reuse pass their own loop to the other overload.
TransferOutcome run_one(TransferSpec spec) {
  asio::io_context io;
  return run_one(io, std::move(spec));
}

CannedResponse answer(int status, std::string body = {}, HeaderList headers = {}) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The bytes are sent as they stand, so the caller writes the status line, the headers and the
// framing. `close` says whether the forge hangs up after them.
CannedResponse raw(std::string bytes, bool close) {
  CannedResponse r;
  r.raw = std::move(bytes);
  r.close = close;
  return r;
}

// The name is compared exactly, case included, and the first match wins. The marker tells a
// missing header from one with an empty value.
std::string header_of(const TransferOutcome& o, std::string_view name) {
  for (const auto& [n, v] : o.headers)
    if (n == name) return v;
  return "<absent>";
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below has
  // room for the whole stream. The string is then cut to the bytes really written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one; getsockname tells
  // which. Closing the socket leaves the port without a listener.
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

// A peer that reads each request's head and closes the connection without
// a byte of answer.
class Mute {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns. The thread serves one connection at a time.
  Mute() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is how the thread ends: the destructor shuts the listening socket down, and accept
        // fails.
        if (c < 0) return;
        // Counted before the connection is closed, so a client that has seen the end of the stream
        // finds itself in accepted(). The counter is atomic because the test reads it from another
        // thread.
        ++accepted_;
        std::string got;
        char buf[4096];
        // The head is read to its blank line before the close. Closing a socket with unread bytes
        // can send a reset, and the client would then see another error than a plain end of
        // stream.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
      }
    });
  }
  ~Mute() {
    ::shutdown(fd_, SHUT_RDWR);
    // The order matters: shutdown wakes the thread from accept, join waits for it, and only then
    // is the descriptor closed. Closed earlier, its number could be given to another socket while
    // the thread still uses it.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(PlainTransport, TakesOnlyPlainGetsItCanSendAsWritten) {
  struct Case {
    std::string method, url;
    bool https, taken;
  };
  // handles() is asked without a loop, so these hosts need not exist. The escaped slash in "x%2Fy"
  // is taken because it can be sent unchanged, and a fragment because it is simply left out of the
  // request. Ports 0 and 99999 fall outside 1 to 65535.
  const Case cases[] = {
      {"GET", "http://127.0.0.1:8080/api/v1/x%2Fy?ref=main", false, true},
      {"HEAD", "http://forge.example/x", false, true},
      {"GET", "HTTP://Forge.Example:80", false, true},
      {"GET", "http://[::1]:3000/x", false, true},
      {"GET", "http://forge.example/x#fragment", false, true},
      {"POST", "http://forge.example/x", false, false},
      {"GET", "https://forge.example/x", true, false},
      {"GET", "http://alice:pw@forge.example/x", false, false},  // Basic credentials: libcurl's
      {"GET", "http://forge.example/a/../b", false, false},      // dot segments: libcurl removes them
      {"GET", "http://forge.example/a/./b", false, false},
      {"GET", "http://forge.example/a/..", false, false},
      {"GET", "http://[fe80::1%25eth0]/x", false, false},
      {"GET", "http://forge.example/a b", false, false},
      {"GET", "http://forge.example:0/x", false, false},
      {"GET", "http://forge.example:99999/x", false, false},
      {"GET", "ftp://forge.example/x", false, false},
  };
  for (const auto& c : cases) {
    TransferSpec s = spec_for(c.url, {}, false, c.method);
    // The flag comes from the table, since spec_for does not derive it from the URL.
    s.https = c.https;
    EXPECT_EQ(Plain::handles(s), c.taken) << c.method << " " << c.url;
  }
}

TEST(PlainTransport, WritesTheRequestLineAndHeaders) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) { return answer(200, "ok"); });
  const std::string port = std::to_string(forge.port());
  struct Case {
    std::string url_tail, target;
  };
  // The target is the URL after the authority, without its fragment. An empty path becomes "/",
  // also in front of a query, so "?x=1" is sent as "/?x=1".
  const Case cases[] = {
      {"/api/v1/repos/a/b/contents/x%2Fy.md?ref=main", "/api/v1/repos/a/b/contents/x%2Fy.md?ref=main"},
      {"/page#section", "/page"},
      {"", "/"},
      {"?x=1", "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_tail);
    // Drops the requests of the case before, so the count of one below is about this exchange
    // alone.
    forge.clear();
    auto o = run_one(spec_for(forge.url() + c.url_tail,
                              {{"Accept", "application/json"}, {"Authorization", "token s3cr3t"}}, true));
    ASSERT_EQ(o.code, CURLE_OK) << o.cause;
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + port);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "token s3cr3t");
    EXPECT_EQ(r.header("User-Agent"), "forgedocs/" FORGEDOCS_VERSION);
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    // The five headers checked above are the whole set. A header added to the transport makes this
    // fail even if the others are right.
    EXPECT_EQ(r.headers.size(), 5u);
  }
  // Without want_gzip no encoding is asked for.
  forge.clear();
  // The log was cleared just before, so at(0) is this request; had none arrived, at() would throw.
  ASSERT_EQ(run_one(spec_for(forge.url() + "/raw")).code, CURLE_OK);
  EXPECT_FALSE(forge.requests().at(0).has_header("Accept-Encoding"));
}

TEST(PlainTransport, WritesTheHostOfAnIpv6LiteralInBrackets) {
  // Held in an optional so that it can be built inside the try block and still be used after it. A
  // host without an IPv6 loopback skips the test instead of failing it.
  std::optional<FakeForge> forge;
  try {
    forge.emplace(FakeForge::Options{false, "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  forge->respond([](const RecordedRequest&) { return answer(200, "six"); });
  auto o = run_one(spec_for(forge->url() + "/x"));
  ASSERT_EQ(o.code, CURLE_OK) << o.cause;
  EXPECT_EQ(o.body, "six");
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(forge->requests().at(0).header("Host"), "[::1]:" + std::to_string(forge->port()));
}

TEST(PlainTransport, ReadsEveryFramingOfAnAnswer) {
  // A run of one letter packs very small, so the decoder has to produce far more output than the
  // input it is given.
  const std::string text(100000, 'z');
  const std::string gz = gzip(text);
  struct Case {
    std::string name;
    CannedResponse answer;
    bool want_gzip;
    std::string method;
    // 0 marks a case that must fail; `cause` is compared then, and `body` is not looked at.
    int status;
    std::string body;  // when ok
    std::string cause;  // when not
  };
  // In "chunked", "5;ext=1" announces five bytes and an extension to ignore, "6" brings " world",
  // and the zero chunk is followed by a trailer to read past. "cut-chunk" announces hex 20, that
  // is 32 bytes, and sends three. The HEAD and 304 cases announce a length but send no body on a
  // connection that stays open, so a reader that trusted the length would wait for bytes that
  // never come.
  const Case cases[] = {
      {"content-length", answer(200, "exact"), false, "GET", 200, "exact", ""},
      {"chunked",
       raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
           "Trailer-Field: t\r\n\r\n",
           false),
       false, "GET", 200, "hello world", ""},
      {"close-delimited", raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true), false, "GET", 200,
       "until the end", ""},
      {"http-1.0-close-delimited", raw("HTTP/1.0 200 OK\r\n\r\nold style", true), false, "GET", 200, "old style", ""},
      {"interim-answers-skipped",
       raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
           false),
       false, "GET", 200, "final", ""},
      {"head-is-bodiless", raw("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false), false, "HEAD", 200, "", ""},
      {"204-is-bodiless", raw("HTTP/1.1 204 No Content\r\n\r\n", false), false, "GET", 204, "", ""},
      {"304-is-bodiless", raw("HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", false), false, "GET", 304,
       "", ""},
      {"large-body", answer(500, std::string(3 << 20, 'x')), false, "GET", 500, std::string(3 << 20, 'x'), ""},
      {"gzip", answer(200, gz, {{"Content-Encoding", "gzip"}}), true, "GET", 200, text, ""},
      {"gzip-not-asked-for", answer(200, gz, {{"Content-Encoding", "gzip"}}), false, "GET", 200, gz, ""},
      {"gzip-empty-body", raw("HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", false), true, "GET", 204,
       "", ""},
      {"gzip-garbage", answer(200, "this is not gzip at all", {{"Content-Encoding", "gzip"}}), true, "GET", 0, "",
       "gzip: invalid data"},
      {"gzip-truncated", answer(200, gz.substr(0, gz.size() / 2), {{"Content-Encoding", "gzip"}}), true, "GET", 0,
       "", "gzip: unexpected EOF"},
      {"cut-status-line", raw("HTTP/1.1 20", true), false, "GET", 0, "", "unexpected EOF"},
      {"cut-head", raw("HTTP/1.1 200 OK\r\nContent-Type: application/js", true), false, "GET", 0, "",
       "unexpected EOF"},
      {"cut-body", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true), false, "GET", 0, "",
       "unexpected EOF"},
      {"cut-chunk", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nabc", true), false, "GET", 0, "",
       "unexpected EOF"},
      {"not-http", raw("SSH-2.0-OpenSSH_9.2\r\n\r\n", true), false, "GET", 0, "",
       "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"bad-content-length", raw("HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", true), false, "GET", 0, "",
       "malformed HTTP response: bad Content-Length"},
  };
  FakeForge forge;
  // The path names the case, so one forge serves the whole table. A name that is not found gives
  // 404, which shows as a wrong status.
  forge.respond([&](const RecordedRequest& r) {
    for (const auto& c : cases)
      if (r.target == "/" + c.name) return c.answer;
    return answer(404);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a loop of its own, so a connection broken by one answer cannot be picked up
    // by the next case.
    auto o = run_one(spec_for(forge.url() + "/" + c.name, {}, c.want_gzip, c.method));
    if (c.status != 0) {
      ASSERT_EQ(o.code, CURLE_OK) << o.cause;
      EXPECT_EQ(o.status, c.status);
      // The sizes are compared on their own, and the contents only as a yes or no, so a failure in
      // the 3 MiB case prints two numbers and not two whole bodies.
      EXPECT_EQ(o.body.size(), c.body.size());
      EXPECT_TRUE(o.body == c.body);
      continue;
    }
    EXPECT_NE(o.code, CURLE_OK);
    // The exact code is left open here; the text is what tells one failure from another.
    EXPECT_EQ(o.cause, c.cause);
  }
}

TEST(PlainTransport, ADecodedAnswerLosesItsEncodingAndLengthAndKeepsTheRest) {
  FakeForge forge;
  const std::string gz = gzip("decoded text");
  forge.respond([&](const RecordedRequest&) {
    return answer(200, gz, {{"Content-Encoding", "gzip"}, {"X-Kept", "1"}});
  });
  // Asking for gzip is what turns decoding on. The same answer to a request without it keeps its
  // compressed body, as the table above checks.
  auto o = run_one(spec_for(forge.url() + "/gz", {}, true));
  ASSERT_EQ(o.code, CURLE_OK) << o.cause;
  EXPECT_EQ(o.body, "decoded text");
  // Encoding and length describe the compressed bytes on the wire and would be wrong for the
  // decoded body, so both must be gone.
  EXPECT_EQ(header_of(o, "Content-Encoding"), "<absent>");
  EXPECT_EQ(header_of(o, "Content-Length"), "<absent>");
  EXPECT_EQ(header_of(o, "X-Kept"), "1");
}

TEST(PlainTransport, InterimAnswersLeaveNoHeadersBehind) {
  FakeForge forge;
  forge.respond([](const RecordedRequest&) {
    // Both answers arrive as one piece of raw bytes, so the reader has to stop at the first blank
    // line, drop the 103 with its Link, and start afresh on the 302.
    return raw("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /next\r\n"
               "Content-Length: 0\r\n\r\n",
               false);
  });
  auto o = run_one(spec_for(forge.url() + "/x"));
  ASSERT_EQ(o.code, CURLE_OK) << o.cause;
  // The transport hands a redirect back as it came, with its Location, and does not follow it.
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(header_of(o, "Location"), "/next");
  EXPECT_EQ(header_of(o, "Link"), "<absent>");
}

// Runs `n` exchanges one after another on one loop.
std::vector<TransferOutcome> run_sequence(asio::io_context& io, const std::string& base, int n,
                                          const std::string& method = "GET") {
  std::vector<TransferOutcome> outs;
  // Each exchange ends before the next one starts, so its connection can be back in the pool by
  // then. The paths /n0, /n1 and so on let a test match answers to requests.
  for (int i = 0; i < n; ++i) outs.push_back(run_one(io, spec_for(base + "/n" + std::to_string(i), {}, false, method)));
  return outs;
}

TEST(PlainPool, SequentialExchangesShareOneConnection) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    // The answer to HEAD announces ten bytes and sends none. If the transport waited for them, the
    // connection would not be fit for the GETs that follow.
    return r.method == "HEAD" ? raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false) : answer(200, r.target);
  });
  // Declared after the forge and so destroyed before it: the loop and its pooled connections are
  // gone when the forge is taken down.
  asio::io_context io;
  auto outs = run_sequence(io, forge.url(), 5);
  auto heads = run_sequence(io, forge.url(), 2, "HEAD");  // bodiless answers leave it reusable
  auto more = run_sequence(io, forge.url(), 2);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(outs[i].code, CURLE_OK) << outs[i].cause;
    EXPECT_EQ(outs[i].body, "/n" + std::to_string(i));
  }
  for (const auto& o : heads) EXPECT_EQ(o.code, CURLE_OK) << o.cause;
  for (const auto& o : more) EXPECT_EQ(o.code, CURLE_OK) << o.cause;
  // 5 GETs, 2 HEADs and 2 more GETs make nine requests, all on the one connection that is idle
  // again at the end.
  EXPECT_EQ(forge.connections(), 1);
  EXPECT_EQ(forge.requests().size(), 9u);
  EXPECT_EQ(Plain::of(io).idle(), 1u);
}

TEST(PlainPool, ReusesAConnectionOnlyWhenBothSidesKeepIt) {
  struct Case {
    std::string name;
    CannedResponse answer;
    int connections;  // for two exchanges
  };
  // An HTTP/1.0 answer ends reuse even when it says keep-alive. In "bytes-after-the-answer" the
  // body is "ok" and "EXTRA" is left over; on a reused connection it would be read as the start of
  // the next answer, so the connection must be dropped.
  const Case cases[] = {
      {"keep-alive", answer(200, "ok"), 1},
      {"chunked", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false), 1},
      {"connection-close", answer(200, "ok", {{"Connection", "close"}}), 2},
      {"http-1.0", raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false), 2},
      {"http-1.0-keep-alive", raw("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false),
       2},
      {"bytes-after-the-answer", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    forge.respond([&](const RecordedRequest&) { return c.answer; });
    asio::io_context io;
    for (const auto& o : run_sequence(io, forge.url(), 2)) {
      ASSERT_EQ(o.code, CURLE_OK) << o.cause;
      EXPECT_EQ(o.body, "ok");
    }
    EXPECT_EQ(forge.connections(), c.connections);
  }
}

TEST(PlainPool, KeepsAtMostTheIdleCapPerLoop) {
  ClientSettings s;
  s.max_idle_total = 2;
  // The settings apply beyond this loop, so each test that changes them puts the defaults back.
  configure_client(s, 1);
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    auto a = answer(200, r.target);
    a.delay = std::chrono::milliseconds(100);  // all five are in flight at once
    return a;
  });
  asio::io_context io;
  int good = 0;
  // Only starts the exchanges; nothing runs before io.run(). With all of them waiting for their
  // delayed answers, no connection is free to share, so there must be five.
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, Plain::of(io).perform(spec_for(forge.url() + "/c" + std::to_string(i))),
                   [&](std::exception_ptr e, TransferOutcome o) {
                     if (e) std::rethrow_exception(e);
                     good += o.code == CURLE_OK;
                   });
  }
  io.run();
  // The defaults return before the checks, so a failed check cannot leave the small cap behind for
  // later tests.
  configure_client(ClientSettings{}, 1);
  EXPECT_EQ(good, 5);
  EXPECT_EQ(forge.connections(), 5);
  // Five connections become free and the cap is two, so three are closed.
  EXPECT_EQ(Plain::of(io).idle(), 2u);
  // The kept ones serve the next exchanges.
  for (const auto& o : run_sequence(io, forge.url(), 3)) EXPECT_EQ(o.code, CURLE_OK) << o.cause;
  // Exchanges made one after another need a single connection, so the pool serves all three and
  // the count stays at five.
  EXPECT_EQ(forge.connections(), 5);
}

TEST(PlainPool, ClosesConnectionsIdleForTheIdleTimeout) {
  ClientSettings s;
  s.idle_timeout = std::chrono::seconds(1);
  configure_client(s, 1);
  FakeForge forge;
  forge.respond([](const RecordedRequest&) { return answer(200, "ok"); });
  asio::io_context io;
  ASSERT_EQ(run_one(io, spec_for(forge.url() + "/a")).code, CURLE_OK);
  // Restored before the next ASSERT, which would leave the test at once if it failed.
  configure_client(ClientSettings{}, 1);
  ASSERT_EQ(Plain::of(io).idle(), 1u);

  // Keep the loop running (the pool alone does not) until the sweep has
  // closed the connection, for at most a few seconds.
  auto guard = asio::make_work_guard(io);
  asio::steady_timer poll(io);
  int polls = 0;
  // Looks at the pool every 20 ms and gives up after 250 rounds, about five seconds. Dropping the
  // guard is what lets io.run() return. It is a named function object because the timer's handler
  // calls it again, so it must stay alive until the run is over.
  std::function<void()> check = [&] {
    if (Plain::of(io).idle() == 0 || ++polls > 250) {
      guard.reset();
      return;
    }
    poll.expires_after(std::chrono::milliseconds(20));
    poll.async_wait([&](const boost::system::error_code&) { check(); });
  };
  // The first call arms the timer before the loop runs. The restart after it is needed because
  // run_one left the context stopped.
  check();
  io.restart();
  io.run();
  EXPECT_EQ(Plain::of(io).idle(), 0u);
  ASSERT_EQ(run_one(io, spec_for(forge.url() + "/b")).code, CURLE_OK);
  // The second connection confirms that the idle one was closed, not just left out of the count.
  EXPECT_EQ(forge.connections(), 2);
}

TEST(PlainPool, RetriesOnceWhenAPooledConnectionWasClosedWhileIdle) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    // Framed as keep-alive, but the forge hangs up after answering.
    return raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.target.size()) + "\r\n\r\n" + r.target,
               true);
  });
  asio::io_context io;
  auto first = run_one(io, spec_for(forge.url() + "/first"));
  ASSERT_EQ(first.code, CURLE_OK) << first.cause;
  // The Content-Length lets the first exchange finish without waiting for the end of the stream,
  // so the connection goes into the pool although the forge hangs up on it.
  ASSERT_EQ(Plain::of(io).idle(), 1u);
  auto second = run_one(io, spec_for(forge.url() + "/second"));
  ASSERT_EQ(second.code, CURLE_OK) << second.cause;
  EXPECT_EQ(second.body, "/second");
  EXPECT_EQ(forge.connections(), 2);
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The failed attempt on connection 1 never reached the forge as a request, so the log holds two
  // entries and not three, the second from the new connection.
  EXPECT_EQ(reqs[1].connection, 2);
}

TEST(PlainPool, NeverRetriesOtherwise) {
  // An answer broken off after its first bytes, on a pooled connection.
  {
    FakeForge forge;
    forge.respond([](const RecordedRequest& r) {
      // The complete first answer puts a connection into the pool, so the broken one below meets
      // the same conditions as a retry would, except that part of an answer has come.
      if (r.target == "/first") return answer(200, "ok");
      return raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
    });
    asio::io_context io;
    ASSERT_EQ(run_one(io, spec_for(forge.url() + "/first")).code, CURLE_OK);
    auto cut = run_one(io, spec_for(forge.url() + "/cut"));
    EXPECT_EQ(cut.code, CURLE_RECV_ERROR);
    EXPECT_EQ(cut.cause, "unexpected EOF");
    // Two requests on one connection: once bytes of an answer have arrived, the request is known
    // to have been received and must not be sent again.
    EXPECT_EQ(forge.requests().size(), 2u);
    EXPECT_EQ(forge.connections(), 1);
  }
  // A new connection closed without any answer.
  {
    Mute mute;
    auto o = run_one(spec_for(mute.url() + "/x"));
    EXPECT_EQ(o.code, CURLE_RECV_ERROR);
    EXPECT_EQ(o.cause, "unexpected EOF");
    // Only a pooled connection earns a retry. On a new one the silence is reported at once, so the
    // peer sees a single connection.
    EXPECT_EQ(mute.accepted(), 1);
  }
}

TEST(PlainErrors, NameWhatFailedInGoWords) {
  const std::string port = std::to_string(closed_port());
  // The token is sent along so that the last check can show that it does not turn up in the error
  // text.
  auto refused = run_one(spec_for("http://127.0.0.1:" + port + "/x", {{"Authorization", "token s3cr3t"}}));
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(refused.cause, "dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  // The top-level domain .invalid is reserved and never resolves, so the lookup fails on every
  // network.
  auto unknown = run_one(spec_for("http://nohost.invalid/x", {{"Authorization", "token s3cr3t"}}));
  EXPECT_EQ(unknown.code, CURLE_COULDNT_RESOLVE_HOST);
  // Without a reachable name server the lookup fails for that reason instead.
  EXPECT_THAT(unknown.cause, AnyOf("dial tcp: lookup nohost.invalid: no such host",
                                   "dial tcp: lookup nohost.invalid: temporary failure in name resolution"));
  for (const auto* o : {&refused, &unknown}) EXPECT_THAT(o->cause, Not(HasSubstr("s3cr3t")));
}

// Starts `n` exchanges at once on `io`; each expects its own path back.
void spawn_many(asio::io_context& io, const std::string& base, int n, int& good,
                std::vector<std::string>& failures) {
  for (int i = 0; i < n; ++i) {
    // Captured by copy in the handler, which runs long after this turn of the loop. `good` and
    // `failures` are captured by reference, so the caller must keep them alive until the exchanges
    // are done.
    std::string path = "/p" + std::to_string(i);
    asio::co_spawn(io, Plain::of(io).perform(spec_for(base + path)),
                   [&, path](std::exception_ptr e, TransferOutcome o) {
                     if (e) std::rethrow_exception(e);
                     // Comparing the body with the path catches answers handed to the wrong
                     // exchange, which a check of the status alone would miss.
                     if (o.code == CURLE_OK && o.status == 200 && o.body == path)
                       ++good;
                     else
                       failures.push_back(path + ": " + (o.code == CURLE_OK ? o.body : o.cause));
                   });
  }
}

TEST(PlainConcurrency, ManyExchangesAtOnceOnOneLoop) {
  configure_client(ClientSettings{}, 1);  // 100 idle connections kept per loop
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) { return answer(200, r.target); });
  asio::io_context io;
  int good = 0;
  std::vector<std::string> failures;
  spawn_many(io, forge.url(), 200, good, failures);
  io.run();
  // These are only queued, as the context is still stopped from the run above; it takes the
  // restart below to let them go.
  spawn_many(io, forge.url(), 200, good, failures);  // again, on pooled connections
  io.restart();
  io.run();
  EXPECT_EQ(good, 400);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  // 200 for the first round; the second reuses the 100 that were kept.
  EXPECT_LE(forge.connections(), 300);
  // The second round also ends with more free connections than the cap allows, so exactly the cap
  // of 100 remains.
  EXPECT_EQ(Plain::of(io).idle(), 100u);
}

TEST(PlainConcurrency, AHungForgeHoldsOnlyItsOwnExchangeAndTeardownIsClean) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    CannedResponse a = answer(200, r.target);
    // Only the one path hangs; all others are answered as usual by the same forge.
    a.hang = r.target == "/stuck";
    return a;
  });
  // Declared outside the block, like the two below, because the handlers refer to them until the
  // loop has been destroyed.
  bool stuck_done = false;
  int good = 0;
  std::vector<std::string> failures;
  {
    asio::io_context io;
    asio::co_spawn(io, Plain::of(io).perform(spec_for(forge.url() + "/stuck")),
                   [&](std::exception_ptr, TransferOutcome) { stuck_done = true; });
    spawn_many(io, forge.url(), 20, good, failures);
    // A plain run() would never return with the stuck exchange pending. The loop therefore runs in
    // slices of 10 ms, at most 500 of them or about five seconds, and stops once all 20 have
    // ended, well or badly.
    for (int i = 0; i < 500 && good + static_cast<int>(failures.size()) < 20; ++i)
      io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(good, 20);
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_FALSE(stuck_done);
  }  // the loop goes away with the stuck exchange waiting, and pooled ones idle
  // Destroying the context discards the waiting coroutine without calling its completion handler,
  // so the flag must still be false.
  EXPECT_FALSE(stuck_done);

  // A new loop gets a new pool, and the exchange on it shows that neither the forge nor the
  // transport was harmed by the teardown.
  asio::io_context again;
  auto o = run_one(again, spec_for(forge.url() + "/after"));
  ASSERT_EQ(o.code, CURLE_OK) << o.cause;
  EXPECT_EQ(o.body, "/after");
}

}  // namespace
}  // namespace fd::http::detail
