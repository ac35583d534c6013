// links: support_service support_process support_raw_http support_fake_forge fd_text
// Browsers that push: ten thousand connections at once, slow senders,
// readers that vanish, pipelined floods and hostile request bytes. The
// service answers each as it should, and none of it reaches anyone else.
//
// The service's standard error is a pipe that the test reads only when asked;
// a full pipe would hold up the logger and with it every fetch, so long loops
// read it as they go.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/fake_forge.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

namespace {

using namespace fd::test;
using namespace std::chrono_literals;

const std::string kToken = "client-fault-token-91c2";
const std::string kFallback = "https://docs.example/fallback";
constexpr rlim_t kConnections = 10000;

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: docs.local\r\n" + extra + "\r\n";
}

// The Location of the router's canonical redirect for /NAME/r: unique per
// request, so an answer shows which request it belongs to.
std::string canonical(const std::string& name) { return "/" + name + "/r/"; }

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream v(line.substr(field.size() + 1));
      long kb = -1;
      v >> kb;
      return kb;
    }
  }
  return -1;
}

// The soft limit on open files of a process, from /proc/PID/limits.
long open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream v(line.substr(14));
      long soft = -1;
      v >> soft;
      return soft;
    }
  }
  return -1;
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class ClientFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Room for ten thousand connections on both ends: the service inherits
    // this process's limit.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = std::min<rlim_t>(rl.rlim_max, kConnections + 1000);
    if (rl.rlim_cur < want) {
      rl.rlim_cur = want;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    forge_ = new FakeForge();
    forge_->respond([](const RecordedRequest& r) {
      std::string name = r.target.substr(r.target.rfind('/') + 1);
      if (name.starts_with("big")) {
        static const CannedResponse big = contents_answer(big_file());  // made once: it is slow to encode
        CannedResponse a = big;
        if (name.starts_with("big-late")) a.delay = 300ms;
        return a;
      }
      return contents_answer("page " + name);
    });
    ServiceEnv env;
    env.api_url = forge_->url();
    env.redirect_url = kFallback;
    env.token = kToken;
    service_ = new Service(env);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete forge_;
  }
  void SetUp() override { ASSERT_TRUE(service_->ready()); }
  void TearDown() override {
    for (const auto& line : service_->lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("!")) << "a line without a stamp: " << line;
      EXPECT_FALSE(line.starts_with("http: panic")) << line;
    }
    EXPECT_TRUE(service_->process().running());
    auto r = roundtrip(service_->port(), get("/"));
    ASSERT_TRUE(r) << "the service no longer answers";
    EXPECT_EQ(r->status, 307);
  }

  static const std::string& big_file() {
    static const std::string f = [] {
      std::string s(8 << 20, '\0');
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 23);
      return s;
    }();
    return f;
  }

  int port() const { return service_->port(); }
  pid_t pid() const { return service_->process().pid(); }

  static FakeForge* forge_;
  static Service* service_;
};
FakeForge* ClientFaults::forge_ = nullptr;
Service* ClientFaults::service_ = nullptr;

TEST_F(ClientFaults, TenThousandKeepAliveConnections) {
  if (open_files_limit(pid()) < static_cast<long>(kConnections + 500))
    GTEST_SKIP() << "the open-files limit is too low: " << open_files_limit(pid());
  const long rss_before = status_kb(pid(), "VmRSS");
  std::vector<std::unique_ptr<RawConn>> conns;
  conns.reserve(kConnections);
  for (rlim_t i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(conns.back()->ok()) << "connection " << i;
  }
  // Two requests on each, the second only after the first was answered:
  // every connection stays open and serves again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < conns.size(); ++i)
      conns[i]->send(round == 0 ? get("/") : get("/c" + std::to_string(i) + "/r"));
    int wrong = 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto r = conns[i]->read();
      bool ok = r && (round == 0 ? r->status == 307 && r->header("Location") == kFallback
                                 : r->status == 301 && r->header("Location") == canonical("c" + std::to_string(i)));
      if (!ok) ADD_FAILURE() << "connection " << i << ": " << (r ? r->status_line : "no answer");
      if (!ok && ++wrong == 5) break;  // a broken service must not cost ten thousand time-outs
    }
    EXPECT_EQ(wrong, 0);
  }
  // All of them are open at once in the service.
  const long fds = open_fds(pid());
  EXPECT_GE(fds, static_cast<long>(kConnections));
  // A file is still served meanwhile.
  auto file = roundtrip(port(), get("/alice/manual/during"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "page during");
  const long rss_during = status_kb(pid(), "VmRSS");
  conns.clear();
  std::cout << "[ figures  ] " << kConnections << " keep-alive connections: " << fds << " descriptors, VmRSS "
            << rss_before << " kB -> " << rss_during << " kB\n";
}

TEST_F(ClientFaults, SlowSendersDoNotHoldUpOthers) {
  constexpr int kSlow = 1000;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(slow.back()->ok());
  }
  auto slow_request = [](int i) { return get("/s" + std::to_string(i) + "/r", "X-Slow: one byte at a time\r\n"); };
  // One byte to each connection per round, rounds 40 ms apart: about three
  // seconds before any slow request is complete.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (std::size_t pos = 0;; ++pos) {
      bool more = false;
      for (int i = 0; i < kSlow; ++i) {
        std::string r = slow_request(i);
        if (pos < r.size()) {
          slow[i]->send(r.substr(pos, 1));
          more = true;
        }
      }
      if (!more) break;
      std::this_thread::sleep_for(40ms);
    }
    done = true;
  });

  // Meanwhile others are answered within a generous bound, fetches included.
  int fast = 0;
  while (!done) {
    RawConn c(port());
    c.send(fast % 2 ? get("/") : get("/alice/manual/fast" + std::to_string(fast)));
    auto r = c.read(false, 2s);
    if (!r) {
      ADD_FAILURE() << "request " << fast << " waited more than 2 s";
      break;
    }
    EXPECT_EQ(r->status, fast % 2 ? 307 : 200);
    ++fast;
    if (fast % 20 == 0) service_->process().err();  // keeps standard error flowing
    std::this_thread::sleep_for(10ms);
  }
  sender.join();
  EXPECT_GT(fast, 0);
  int answered = 0, missing = 0;
  for (int i = 0; i < kSlow && missing < 5; ++i) {
    auto r = slow[i]->read();
    missing += !r;
    answered += r && r->status == 301 && r->header("Location") == canonical("s" + std::to_string(i));
  }
  EXPECT_EQ(answered, kSlow);
  std::cout << "[ figures  ] " << fast << " requests answered within 2 s each while " << kSlow
            << " clients sent a byte per 40 ms\n";
}

// Connects, asks, and returns the descriptor.
int ask(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int rcvbuf = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST_F(ClientFaults, VanishingReadersAreLoggedOnceEach) {
  enum Leave { kMidBody, kBeforeAnswer, kSmallFile };
  struct Case {
    std::string name;
    Leave how;
    int count;
    bool write_error;  // whether the service notices (only bodies over 2048 bytes can)
  } cases[] = {
      {"big-mid", kMidBody, 6, true},
      {"big-late", kBeforeAnswer, 4, true},  // the forge answers 300 ms late; the reader is gone by then
      {"small", kSmallFile, 4, false},
  };
  std::size_t from = service_->lines().size();
  std::vector<std::thread> threads;
  std::atomic<int> readers_ok{0};
  int expected_errors = 0, leavers = 0;
  for (const auto& c : cases) {
    leavers += c.count;
    if (c.write_error) expected_errors += c.count;
    for (int i = 0; i < c.count; ++i) {
      threads.emplace_back([&, c, i] {
        int fd = ask(port(), get("/alice/manual/" + c.name + "-" + std::to_string(i)));
        if (fd < 0) return;
        if (c.how == kMidBody) {
          char first[16];
          ::recv(fd, first, sizeof first, 0);  // the answer has begun
          reset(fd);
        } else if (c.how == kBeforeAnswer) {
          ::close(fd);
        } else {
          reset(fd);
        }
      });
    }
  }
  // Readers of the same large file alongside them get all of it.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto r = roundtrip(port(), get("/alice/manual/big-reader-" + std::to_string(i)));
      if (r && r->status == 200 && r->body == big_file()) ++readers_ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(readers_ok, 3);

  // Every leaver's fetch is logged (fetch line and request line), and each
  // failed write once; the small answers were merely buffered.
  std::vector<std::string> l;
  auto errors = [&] {
    return std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("write tcp "); });
  };
  for (int i = 0; i < 500; ++i) {
    auto all = service_->lines();
    l.assign(all.begin() + static_cast<long>(from), all.end());
    if (errors() >= expected_errors && l.size() >= static_cast<std::size_t>(2 * (leavers + 3) + expected_errors))
      break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // a second line per leaver would come by now
  auto all = service_->lines();
  l.assign(all.begin() + static_cast<long>(from), all.end());
  EXPECT_EQ(errors(), expected_errors);
  for (const auto& line : l) {
    bool known = line.starts_with("fetching file content alice:manual - \"") || line.starts_with("GET \"") ||
                 line.starts_with("write tcp ");
    EXPECT_TRUE(known) << line;
    if (line.starts_with("write tcp ")) {
      EXPECT_TRUE(line.ends_with(": write: connection reset by peer") || line.ends_with(": write: broken pipe"))
          << line;
    }
  }
  EXPECT_EQ(l.size(), static_cast<std::size_t>(2 * (leavers + 3) + expected_errors));
}

TEST_F(ClientFaults, APipelinedFloodIsAnsweredInOrder) {
  constexpr int kRequests = 5000;
  std::string flood;
  for (int i = 0; i < kRequests; ++i) {
    std::string extra = i + 1 == kRequests ? "Connection: close\r\n" : "";
    if (i % 100 == 50)
      flood += get("/alice/manual/p" + std::to_string(i), extra);
    else if (i % 100 == 75)
      flood += "HEAD /h" + std::to_string(i) + "/r HTTP/1.1\r\nHost: docs.local\r\n" + extra + "\r\n";
    else
      flood += get("/f" + std::to_string(i) + "/r", extra);
  }
  RawConn c(port());
  ASSERT_TRUE(c.ok());
  // Sent whole from one thread while this one reads, so that neither side
  // waits on a full socket buffer.
  std::thread sender([&] { c.send(flood); });
  int wrong = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 500 == 0) service_->process().err();  // keeps standard error flowing
    bool head = i % 100 == 75;
    auto r = c.read(head);
    if (!r) {
      ADD_FAILURE() << "no answer to request " << i;
      break;
    }
    bool ok;
    if (i % 100 == 50)
      ok = r->status == 200 && r->body == "page p" + std::to_string(i);
    else if (head)
      ok = r->status == 301 && r->header("Location") == canonical("h" + std::to_string(i));
    else
      ok = r->status == 301 && r->header("Location") == canonical("f" + std::to_string(i));
    if (!ok && ++wrong <= 5) ADD_FAILURE() << "answer " << i << ": " << r->status_line << " " << r->header("Location");
  }
  sender.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(c.pending(), "");  // nothing beyond the last answer
}

// Hostile request bytes. Each case is sent on a fresh connection; one that
// the service keeps open is followed by a sentinel request, whose answer
// must come right after the expected ones. A request hidden in a body or
// behind a misread length would show as an answer more.
struct Hostile {
  std::string name;
  std::string bytes;
  std::vector<int> statuses;  // the answers, in order
  bool closes;                // the service closes the connection after them
};

const std::string kHidden = "GET /hid/den HTTP/1.1\r\nHost: x\r\n\r\n";

std::string chunk(const std::string& data) {
  std::ostringstream s;
  s << std::hex << data.size() << "\r\n" << data << "\r\n";
  return s.str();
}

std::vector<Hostile> hostile_cases() {
  const std::string len = std::to_string(kHidden.size());
  std::vector<Hostile> v = {
      {"overlong target", "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, {431}, true},
      {"long target within the limit", get("/" + std::string(1 << 20, 'a')), {307}, false},
      {"long file path", get("/alice/manual/" + std::string(16 << 10, 'a')), {200}, false},
      {"raw bytes that are not UTF-8", get("/alice/manual/\xff\xfe.html"), {200}, false},
      {"escaped bytes that are not UTF-8", get("/alice/manual/%ff%FE.html"), {200}, false},
      {"%00 in the file path", get("/alice/manual/a%00b.html"), {200}, false},
      {"%00 in the owner", get("/al%00ice/manual/x"), {200}, false},
      {"%00 in a canonical redirect", get("/x/../a%00b"), {301}, false},
      {"CR LF escaped in a canonical redirect", get("/x/../%0D%0ASet-Cookie:%20a=b"), {301}, false},
      {"bare CR in a header value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n" + kHidden, {400}, true},
      {"LF inside the target", "GET /a\nGET /hid/den HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"request in a Content-Length body",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + kHidden, {307}, false},
      {"request in a chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kHidden) + "0\r\n\r\n", {307},
       false},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           kHidden,
       {400}, true},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n\r\n0\r\n\r\n" +
           kHidden,
       {400}, true},
      {"two different Content-Lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + len + "\r\n\r\n" + kHidden, {400},
       true},
      {"a Content-Length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0, " + len + "\r\n\r\n" + kHidden,
       {400}, true},
      {"blank before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : " + len + "\r\n\r\n" + kHidden,
       {400}, true},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +" + len + "\r\n\r\n" + kHidden, {400},
       true},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden,
       {400}, true},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + kHidden, {400}, true},
  };
  // Every control byte, raw in the target: refused, never split into two
  // requests.
  for (int b = 0; b < 0x20; ++b) {
    if (b == '\t' || b == '\n' || b == '\r') continue;  // those separate or end the line
    v.push_back({"control byte " + std::to_string(b), "GET /a" + std::string(1, char(b)) + "b HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden,
                 {400}, true});
  }
  v.push_back({"control byte 127", "GET /a\x7f" "b HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, {400}, true});
  return v;
}

// Sends each case on its own connection and checks the answers.
void expect_answers(int port, const std::vector<Hostile>& cases, Process& service) {
  const std::string sentinel = get("/sentinel/r");
  for (const auto& h : cases) {
    SCOPED_TRACE(h.name);
    service.err();  // keeps standard error flowing
    RawConn c(port);
    ASSERT_TRUE(c.ok());
    c.send(h.closes ? h.bytes : h.bytes + sentinel);
    std::vector<int> got;
    std::vector<std::string> locations;
    while (auto r = c.read(false, 5s)) {
      got.push_back(r->status);
      locations.push_back(r->header("Location"));
      EXPECT_FALSE(r->has_header("Set-Cookie"));
      EXPECT_EQ(r->header("Location").find_first_of("\r\n"), std::string::npos);
      if (!h.closes && got.size() == h.statuses.size() + 1) break;
    }
    std::vector<int> want = h.statuses;
    if (!h.closes) want.push_back(301);
    EXPECT_EQ(got, want);
    if (!h.closes && !locations.empty()) {
      EXPECT_EQ(locations.back(), "/sentinel/r/");
    }
    EXPECT_EQ(std::count(locations.begin(), locations.end(), "/hid/den/"), 0) << "a hidden request was answered";
    if (h.closes) {
      EXPECT_TRUE(c.closed());
    }
  }
}

TEST_F(ClientFaults, HostileRequestsAreAnsweredWithoutSmuggling) {
  expect_answers(port(), hostile_cases(), service_->process());
}

// Fails today: a request whose Transfer-Encoding does not end in "chunked"
// is taken to have no body, so the bytes after its header are read as the
// next request. Such a request cannot be framed and must be refused, with
// the connection closed.
TEST_F(ClientFaults, ATransferCodingOtherThanChunkedIsRefused) {
  for (std::string te : {"xchunked", "chunked, identity", "identity", "gzip"}) {
    SCOPED_TRACE(te);
    RawConn c(port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" + kHidden);
    auto r = c.read(false, 2s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 400 || r->status == 501) << r->status_line;
    auto more = c.read(false, 1s);
    EXPECT_FALSE(more) << "a hidden request was answered: " << more->status_line << " " << more->header("Location");
    EXPECT_TRUE(c.closed(1s));
  }
}

// What the file route makes of control bytes and %00 in a request: they
// reach the forge escaped and the log quoted, never raw.
TEST_F(ClientFaults, EscapedControlBytesReachTheForgeEscaped) {
  for (int b = 0; b <= 0x7f; b = b == 0x1f ? 0x7f : b + 1) {
    SCOPED_TRACE(b);
    char esc[8], hex[8];
    std::snprintf(esc, sizeof esc, "%%%02X", b);
    std::snprintf(hex, sizeof hex, "\\x%02x", b);
    std::size_t from = service_->lines().size();
    forge_->clear();
    auto r = roundtrip(port(), get("/alice/manual/a" + std::string(esc) + "b"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto seen = forge_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/repos/alice/manual/contents/a" + std::string(esc) + "b");
    std::vector<std::string> l;
    for (int i = 0; i < 300 && l.size() < 2; ++i) {
      auto all = service_->lines();
      l.assign(all.begin() + static_cast<long>(from), all.end());
      if (l.size() < 2) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(l.size(), 2u);
    static const char* const named[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
    std::string quoted = b >= 0x07 && b <= 0x0d ? named[b - 0x07] : hex;
    EXPECT_EQ(l[0], "fetching file content alice:manual - \"a" + quoted + "b\"");
  }
}

}  // namespace
