// links: support_service support_process support_raw_http support_fake_forge fd_text
// A forge that misbehaves: refuses, breaks off, never answers, answers with
// hundreds of megabytes, redirects forever, or sends bodies that do not
// decode. Each ends in the fallback redirect with the request's three log
// lines, and the service's memory returns to where it was.
//
// The service's standard error is a pipe that the test reads only when asked;
// a full pipe would hold up the logger and with it every fetch, so long loops
// read it as they go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/fake_forge.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

namespace {

// ThreadSanitizer keeps a history of every access, which grows the
// service's memory by design; there the figures are printed, not checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

using namespace fd::test;
using namespace std::chrono_literals;

const std::string kToken = "forge-fault-token-7f3a";
const std::string kFallback = "https://docs.example/fallback";
const std::string kContents = "/api/v1/repos/alice/manual/contents/";

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: docs.local\r\n\r\n"; }

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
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

// Waits until the resident size is at most `limit_kb`, for a few seconds
// (memory goes back as the request's buffers are freed); returns the last
// reading.
long settle_rss(pid_t pid, long limit_kb) {
  long kb = status_kb(pid, "VmRSS");
  for (int i = 0; i < 300 && kb > limit_kb; ++i) {
    std::this_thread::sleep_for(10ms);
    kb = status_kb(pid, "VmRSS");
  }
  return kb;
}

// Under AddressSanitizer freed memory waits in a quarantine before it is
// reused, which would read as growth here: the services of these tests run
// without it.
std::vector<std::string> memory_env() {
#if defined(__SANITIZE_ADDRESS__)
  return {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
#else
  return {};
#endif
}

// Log lines since `from`, waiting (boundedly) until there are `n` of them.
std::vector<std::string> lines_after(Service& s, std::size_t from, std::size_t n) {
  std::vector<std::string> all;
  for (int i = 0; i < 500; ++i) {
    all = s.lines();
    if (all.size() >= from + n) break;
    std::this_thread::sleep_for(10ms);
  }
  if (all.size() < from) return {};
  return {all.begin() + static_cast<long>(from), all.end()};
}

// What holds for every log of these tests: each line carries its stamp and
// none shows the token.
void expect_clean_log(Service& s) {
  for (const auto& line : s.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("!")) << "a line without a stamp: " << line;
  }
}

CannedResponse raw(std::string bytes, bool close = true) {
  CannedResponse a;
  a.raw = std::move(bytes);
  a.close = close;
  return a;
}

CannedResponse answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  CannedResponse a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// One service in front of one scripted forge; a test names the file whose
// forge answer is the fault it wants.
class ForgeFaults : public ::testing::Test {
 protected:
  using Script = std::function<CannedResponse(const RecordedRequest&)>;

  static void SetUpTestSuite() {
    forge_ = new FakeForge();
    forge_->respond([](const RecordedRequest& r) {
      std::string name = r.target.substr(r.target.rfind('/') + 1);
      std::lock_guard lock(mu_);
      auto it = scripts_.find(name);
      if (it == scripts_.end()) return contents_answer("<html>fine</html>");
      return it->second(r);
    });
    ServiceEnv env;
    env.api_url = forge_->url();
    env.redirect_url = kFallback;
    env.extra = memory_env();
    env.token = kToken;
    service_ = new Service(env);
    // Warm up the pool, the loops and the allocator before taking the
    // baseline, so that only growth caused by a fault shows.
    for (int i = 0; i < 20; ++i) roundtrip(service_->port(), get("/alice/manual/warm" + std::to_string(i)));
    baseline_kb_ = status_kb(service_->process().pid(), "VmRSS");
  }
  static void TearDownTestSuite() {
    delete service_;
    delete forge_;
    service_ = nullptr;
    forge_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(service_->ready()); }
  void TearDown() override {
    expect_clean_log(*service_);
    EXPECT_TRUE(service_->process().running());
  }

  static void script(const std::string& name, Script s) {
    std::lock_guard lock(mu_);
    scripts_[name] = std::move(s);
  }

  // Asks for /alice/manual/NAME; expects the fallback redirect and returns
  // the request's log lines.
  std::vector<std::string> fail_once(const std::string& name) {
    std::size_t from = service_->lines().size();
    auto r = roundtrip(service_->port(), get("/alice/manual/" + name));
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->status, 307);
      EXPECT_EQ(r->header("Location"), kFallback);
    }
    return lines_after(*service_, from, 3);
  }

  void expect_memory_back() {
    const long limit = baseline_kb_ + 32 * 1024;
    long now = settle_rss(service_->process().pid(), limit);
    if (kMemoryChecked) {
      EXPECT_LE(now, limit) << "VmRSS " << now << " kB, baseline " << baseline_kb_ << " kB";
    }
  }

  static FakeForge* forge_;
  static Service* service_;
  static long baseline_kb_;
  static std::mutex mu_;
  static std::map<std::string, Script> scripts_;
};
FakeForge* ForgeFaults::forge_ = nullptr;
Service* ForgeFaults::service_ = nullptr;
long ForgeFaults::baseline_kb_ = 0;
std::mutex ForgeFaults::mu_;
std::map<std::string, ForgeFaults::Script> ForgeFaults::scripts_;

struct Fault {
  std::string name;
  std::function<CannedResponse()> answer;
  // The error line. "Get ...: " stands for the client's error about this
  // request's URL, followed by its cause.
  std::string error;
};

std::vector<Fault> broken_answers() {
  // A gzip member header (deflate, no flags) with no valid deflate data after it.
  const std::string gzip_head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  return {
      {"cut-status-line", [] { return raw("HTTP/1.1 20"); }, "Get ...: unexpected EOF"},
      {"cut-body",
       [] { return raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"encoding\":\"base64\",\"content\":\"aGVs"); },
       "Get ...: unexpected EOF"},
      {"cut-chunk",
       [] { return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{\"encoding\":\"base64\""); },
       "Get ...: unexpected EOF"},
      {"gzip-garbage",
       [] {
         return answer(200, "{\"encoding\":\"base64\",\"content\":\"\"} is not gzip", {{"Content-Encoding", "gzip"}});
       },
       "Get ...: gzip: invalid data"},
      {"gzip-bad-deflate",
       [gzip_head] { return answer(200, gzip_head + "\xff\xff\xff\xff not deflate", {{"Content-Encoding", "gzip"}}); },
       "Get ...: gzip: invalid data"},
      {"json-cut-in-string", [] { return answer(200, R"({"encoding":"base64","content":"aGVsbG8=)"); },
       "invalid JSON at byte 40: missing a closing quotation mark in string"},
      {"json-cut-after-comma", [] { return answer(200, R"({"encoding":"base64",)"); },
       "invalid JSON at byte 21: missing a name for object member"},
      {"json-cut-after-key", [] { return answer(200, R"({"encoding")"); },
       "invalid JSON at byte 11: missing a colon after a name of object member"},
      {"json-empty", [] { return answer(200, ""); }, "invalid JSON at byte 0: the document is empty"},
  };
}

std::string expected_error(const std::string& want, const std::string& url) {
  return want.starts_with("Get ...") ? "Get \"" + url + "\"" + want.substr(7) : want;
}

TEST_F(ForgeFaults, BrokenAnswersEndInTheFallback) {
  for (const auto& f : broken_answers()) {
    SCOPED_TRACE(f.name);
    script(f.name, [f](const RecordedRequest&) { return f.answer(); });
    std::size_t before = forge_->requests().size();
    auto l = fail_once(f.name);
    ASSERT_EQ(l.size(), 3u);
    const std::string url = forge_->url() + kContents + f.name;
    EXPECT_EQ(l[0], "fetching file content alice:manual - \"" + f.name + "\"");
    EXPECT_EQ(l[1], "GET \"" + url + "\"");
    EXPECT_EQ(l[2], expected_error(f.error, url));
    // The service retries nothing. The transport may send an idempotent GET
    // once more when a pooled connection broke before any answer came back.
    std::size_t asked = forge_->requests().size() - before;
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 2u);
  }
  expect_memory_back();
}

// An answer that ends inside its header is a broken answer, not a 200 with
// an empty body. The transport currently takes it for a complete 200, so the
// request still falls back, but the log blames the JSON instead of the forge.
TEST_F(ForgeFaults, AnAnswerCutInItsHeaderIsTheClientsError) {
  script("cut-header", [](const RecordedRequest&) { return raw("HTTP/1.1 200 OK\r\nContent-Type: application/js"); });
  auto l = fail_once("cut-header");
  ASSERT_EQ(l.size(), 3u);
  const std::string url = forge_->url() + kContents + "cut-header";
  EXPECT_TRUE(l[2].starts_with("Get \"" + url + "\": ")) << l[2];
}

TEST_F(ForgeFaults, RedirectLoopStopsAtTenRequests) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& self)> next;  // the Location for a request to `self`
  } cases[] = {
      {"loop-self", [](const std::string& self) { return forge_->url() + self; }},
      {"loop-relative", [](const std::string& self) { return self; }},
      {"loop-ping-pong",
       [](const std::string& self) { return self.ends_with("-b") ? self.substr(0, self.size() - 2) : self + "-b"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script hop = [&c](const RecordedRequest& r) {
      return answer(302, "", {{"Location", c.next(r.target)}});
    };
    script(c.name, hop);
    script(c.name + "-b", hop);
    forge_->clear();
    auto l = fail_once(c.name);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "fetching file content alice:manual - \"" + c.name + "\"");
    EXPECT_EQ(l[1], "GET \"" + forge_->url() + kContents + c.name + "\"");
    EXPECT_TRUE(l[2].starts_with("Get \"")) << l[2];
    EXPECT_TRUE(l[2].ends_with("\": stopped after 10 redirects")) << l[2];
    auto seen = forge_->requests();
    EXPECT_EQ(seen.size(), 10u);
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "token " + kToken);  // one host throughout
  }
  expect_memory_back();
}

TEST_F(ForgeFaults, HundredsOfMegabytesAreReadThenRefused) {
  // 300 MB of JSON, made as it is sent: a content member far beyond any
  // file, then an encoding that is not Base64, so the whole body must be
  // read and parsed before the answer is refused.
  constexpr std::size_t kFill = 300u << 20;
  const std::string head = R"({"content":")";
  const std::string tail = R"(","encoding":"none"})";
  script("huge.json", [head, tail](const RecordedRequest&) {
    CannedResponse a;
    a.headers = {{"Content-Type", "application/json"},
                 {"Content-Length", std::to_string(head.size() + kFill + tail.size())}};
    a.stream = [head, tail](const std::function<bool(std::string_view)>& write) {
      static const std::string piece(1 << 20, 'A');
      if (!write(head)) return;
      for (std::size_t sent = 0; sent < kFill; sent += piece.size())
        if (!write(piece)) return;
      write(tail);
    };
    return a;
  });
  const pid_t pid = service_->process().pid();
  auto l = fail_once("huge.json");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "fetching file content alice:manual - \"huge.json\"");
  EXPECT_EQ(l[2], "expected base64 encoding, found \"none\"");
  const long peak = status_kb(pid, "VmHWM");
  EXPECT_GE(peak, baseline_kb_ + 250 * 1024) << "the body was not held whole";
  expect_memory_back();
  std::cout << "[ figures  ] 300 MiB answer: baseline VmRSS " << baseline_kb_ << " kB, peak VmHWM " << peak
            << " kB, after " << status_kb(pid, "VmRSS") << " kB\n";
}

TEST_F(ForgeFaults, RepeatedFaultsDoNotGrowMemory) {
  auto faults = broken_answers();
  for (const auto& f : faults) script(f.name, [f](const RecordedRequest&) { return f.answer(); });
  script("loop", [](const RecordedRequest& r) { return answer(307, "", {{"Location", r.target}}); });
  const pid_t pid = service_->process().pid();
  const long before = status_kb(pid, "VmRSS");
  int answered = 0, rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    service_->process().err();  // keeps the service's standard error flowing
    for (const auto& f : faults) {
      auto r = roundtrip(service_->port(), get("/alice/manual/" + f.name));
      answered += r && r->status == 307;

    }
    auto r = roundtrip(service_->port(), get("/alice/manual/loop"));
    answered += r && r->status == 307;
  }
  EXPECT_EQ(answered, rounds * static_cast<int>(faults.size() + 1));
  const long limit = before + 8 * 1024;
  const long after = settle_rss(pid, limit);
  if (kMemoryChecked) {
    EXPECT_LE(after, limit) << "VmRSS grew from " << before << " kB to " << after << " kB over "
        << rounds * (faults.size() + 1) << " failed fetches";
  }
  std::cout << "[ figures  ] " << answered << " failed fetches: VmRSS " << before << " kB -> " << after << " kB\n";
}

// A forge that nobody listens on.
TEST(ForgeRefuses, EveryFetchFallsBackAndNothingAccumulates) {
  ServiceEnv env;
  env.api_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/git";
  env.token = kToken;
  env.redirect_url = kFallback;
  env.extra = memory_env();
  Service s(env);
  ASSERT_TRUE(s.ready());
  auto r = roundtrip(s.port(), get("/alice/manual/page.html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("Location"), kFallback);
  auto l = lines_after(s, 1, 3);
  ASSERT_EQ(l.size(), 3u);
  const std::string url = env.api_url + "/api/v1/repos/alice/manual/contents/page.html";
  EXPECT_EQ(l[0], "fetching file content alice:manual - \"page.html\"");
  EXPECT_EQ(l[1], "GET \"" + url + "\"");
  EXPECT_TRUE(l[2].starts_with("Get \"" + url + "\": ")) << l[2];
  EXPECT_NE(l[2].find("onnect"), std::string::npos) << l[2];

  const pid_t pid = s.process().pid();
  for (int i = 0; i < 20; ++i) roundtrip(s.port(), get("/alice/manual/warm"));
  const long before = status_kb(pid, "VmRSS");
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    if (i % 20 == 0) s.process().err();  // keeps the service's standard error flowing
    auto again = roundtrip(s.port(), get("/alice/manual/page.html"));
    answered += again && again->status == 307;
  }
  EXPECT_EQ(answered, 1000);
  const long after = settle_rss(pid, before + 8 * 1024);
  if (kMemoryChecked) {
    EXPECT_LE(after, before + 8 * 1024) << before << " kB -> " << after << " kB";
  }
  EXPECT_TRUE(s.process().running());
  expect_clean_log(s);
  std::cout << "[ figures  ] " << answered << " refused connects: VmRSS " << before << " kB -> " << after << " kB\n";
}

// A forge that takes the request and never answers. The fetch has no
// deadline, so those browser requests stay open while the service serves
// everyone else; when the forge finally goes away the stuck requests end in
// the fallback like any other failure.
class ForgeHangs : public ::testing::Test {
 protected:
  void SetUp() override {
    forge_ = std::make_unique<FakeForge>();
    forge_->respond([](const RecordedRequest& r) {
      CannedResponse a = contents_answer("served while another waits");
      if (r.target.ends_with("/stuck")) a.hang = true;
      return a;
    });
    env_.api_url = forge_->url();
    env_.token = kToken;
    env_.redirect_url = kFallback;
    env_.extra = memory_env();
    service_ = std::make_unique<Service>(env_);
    ASSERT_TRUE(service_->ready());
  }
  void TearDown() override {
    if (service_) expect_clean_log(*service_);
  }

  // Sends `n` requests for /alice/manual/stuck and waits until the forge
  // holds them all.
  void get_stuck(int n) {
    for (int i = 0; i < n; ++i) {
      stuck_.push_back(std::make_unique<RawConn>(service_->port()));
      ASSERT_TRUE(stuck_.back()->ok());
      stuck_.back()->send(get("/alice/manual/stuck"));
    }
    auto seen = [&] {
      int k = 0;
      for (const auto& r : forge_->requests()) k += r.target.ends_with("/stuck");
      return k;
    };
    for (int i = 0; i < 500 && seen() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(seen(), n);
  }

  std::unique_ptr<FakeForge> forge_;
  ServiceEnv env_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<RawConn>> stuck_;
};

TEST_F(ForgeHangs, StuckFetchesEndInTheFallbackOnceTheForgeGoes) {
  const pid_t pid = service_->process().pid();
  for (int i = 0; i < 30; ++i) roundtrip(service_->port(), get("/alice/manual/warm"));
  const long before = status_kb(pid, "VmRSS");
  get_stuck(4);

  for (int i = 0; i < 50; ++i) {
    auto root = roundtrip(service_->port(), get("/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 307);
  }
  for (auto& c : stuck_) {
    EXPECT_FALSE(c->read(false, 20ms));
    EXPECT_TRUE(c->pending().empty());
  }

  // End it: the browsers leave, then the forge stops.
  std::size_t from = service_->lines().size();
  stuck_.clear();
  forge_.reset();
  auto l = lines_after(*service_, from, 4);
  ASSERT_EQ(l.size(), 4u);
  // The cause is the forge's empty reply, or, when the transport sent the
  // request again because its pooled connection broke, the refused connect.
  for (const auto& line : l)
    EXPECT_TRUE(line.starts_with("Get \"" + env_.api_url + kContents + "stuck\": ")) << line;
  // Each stuck request logged its fetch and request lines before all that.
  auto all = service_->lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "fetching file content alice:manual - \"stuck\""), 4);
  EXPECT_EQ(std::count(all.begin(), all.end(), "GET \"" + env_.api_url + kContents + "stuck\""), 4);

  auto r = roundtrip(service_->port(), get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  const long after = settle_rss(pid, before + 8 * 1024);
  if (kMemoryChecked) {
    EXPECT_LE(after, before + 8 * 1024) << before << " kB -> " << after << " kB";
  }
  EXPECT_TRUE(service_->process().running());
}

// Fails today: a fetch that waits for its answer holds up every later fetch
// made on the same event loop until the forge lets go, as long as that loop
// has not yet had an answer from the forge (at start, and again once its
// pooled connections have closed). Each loop only serves some of the
// connections, so which requests stall depends on where they land.
TEST_F(ForgeHangs, OtherFetchesGoOnMeanwhile) {
  get_stuck(1);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    RawConn c(service_->port());
    c.send(get("/alice/manual/other" + std::to_string(i)));
    auto file = c.read(false, 5s);
    ASSERT_TRUE(file) << "a fetch waited for the stuck one";
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "served while another waits");
  }
}

}  // namespace
