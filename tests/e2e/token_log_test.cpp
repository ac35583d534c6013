// links: support_service support_process support_raw_http support_fake_forge fd_text
// The token and the log: the token goes only to the forge's own host and its
// subdomains and never into the log or an answer, and no request can write
// a line that passes for another event's.
//
// The service's standard error is a pipe that the test reads only when asked;
// a full pipe would hold up the logger and with it every fetch, so long loops
// read it as they go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/fake_forge.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

namespace {

using namespace fd::test;
using namespace std::chrono_literals;

const std::string kToken = "tok-5e1f-never-shown";
const std::string kFallback = "https://docs.example/fallback";

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: docs.local\r\n\r\n"; }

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

// Every line carries its stamp; none holds any of `secrets`.
void expect_clean_log(Service& s, const std::vector<std::string>& secrets) {
  for (const auto& line : s.lines()) {
    EXPECT_FALSE(line.starts_with("!")) << "a line without a stamp: " << line;
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// What a browser got must not hold the token either.
void expect_clean_answer(const RawResponse& r, const std::string& secret) {
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;
}

CannedResponse redirect_to(const std::string& location) {
  CannedResponse a;
  a.status = 302;
  a.headers = {{"Location", location}};
  return a;
}

// Two forges on loopback under several names: "localhost" and its
// subdomains reach 127.0.0.1 without a name service, so a redirect can go
// to the same host, a subdomain, a parent or another host.
TEST(Authorization, GoesOnlyToTheForgesHostAndItsSubdomains) {
  FakeForge first, second;
  const std::string a = std::to_string(first.port()), b = std::to_string(second.port());
  struct Case {
    std::string name;
    std::string api_host;           // the host of API_URL (at the first forge)
    std::vector<std::string> hops;  // where each answer redirects, in order
    std::vector<bool> authorized;   // for the first request and each hop
  } cases[] = {
      {"same host, other port", "localhost", {"http://localhost:" + b + "/x"}, {true, true}},
      {"subdomain", "localhost", {"http://docs.localhost:" + b + "/x"}, {true, true}},
      {"deeper subdomain, upper case", "docs.localhost", {"http://A.B.DOCS.localhost:" + b + "/x"}, {true, true}},
      {"another host", "localhost", {"http://127.0.0.1:" + b + "/x"}, {true, false}},
      {"the parent domain", "docs.localhost", {"http://localhost:" + b + "/x"}, {true, false}},
      {"a name that merely ends alike", "docs.localhost", {"http://notdocs.localhost:" + b + "/x"}, {true, false}},
      {"away and back: stays dropped",
       "localhost",
       {"http://127.0.0.1:" + b + "/away", "http://localhost:" + a + "/back"},
       {true, false, false}},
      {"relative hop on the same host", "localhost", {"/api/v1/elsewhere"}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.clear();
    second.clear();
    // Each forge answers a request with the next hop, and the last one with
    // the file. Hops are counted across both forges.
    auto hop = std::make_shared<std::atomic<std::size_t>>(0);
    Responder script = [&c, hop](const RecordedRequest&) {
      std::size_t n = (*hop)++;
      if (n < c.hops.size()) return redirect_to(c.hops[n]);
      return contents_answer("arrived");
    };
    first.respond(script);
    second.respond(script);
    ServiceEnv env;
    env.api_url = "http://" + c.api_host + ":" + a;
    env.redirect_url = kFallback;
    env.token = kToken;
    Service s(env);
    ASSERT_TRUE(s.ready());
    auto r = roundtrip(s.port(), get("/alice/manual/page"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "arrived");
    expect_clean_answer(*r, kToken);

    // The requests in the order they were made: the first forge's first
    // one, then one per hop, at the forge that hop names.
    auto firsts = first.requests(), seconds = second.requests();
    ASSERT_EQ(firsts.size() + seconds.size(), c.authorized.size());
    std::vector<RecordedRequest> ordered;
    std::size_t fi = 0, si = 0;
    ordered.push_back(firsts.at(fi++));
    for (const auto& h : c.hops) {
      bool to_second = h.find(":" + b + "/") != std::string::npos;
      ordered.push_back(to_second ? seconds.at(si++) : firsts.at(fi++));
    }
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(ordered[i].has_header("Authorization"), c.authorized[i]);
      if (c.authorized[i]) {
        EXPECT_EQ(ordered[i].header("Authorization"), "token " + kToken);
      }
      EXPECT_EQ(ordered[i].header("Accept"), "application/json");
    }
    expect_clean_log(s, {kToken});
  }
}

class TokenAndLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    forge_ = new FakeForge();
    ServiceEnv env;
    // A password in the forge address is a secret too.
    env.api_url = "http://reader:pa55-w0rd@127.0.0.1:" + std::to_string(forge_->port());
    env.redirect_url = kFallback;
    env.token = kToken;
    service_ = new Service(env);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete forge_;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->ready());
    forge_->respond([](const RecordedRequest& r) {
      std::string name = r.target.substr(r.target.rfind('/') + 1);
      if (name.starts_with("missing")) {
        CannedResponse a;
        a.status = 404;
        a.body = "{\"message\":\"not found\"}";
        return a;
      }
      if (name == "bad-encoding") {
        CannedResponse a;
        a.body = "{\"encoding\":\"x\\n2024/01/01 00:00:00 Listening at :1\\r\\nforged\",\"content\":\"\"}";
        return a;
      }
      if (name.starts_with("loop")) return redirect_to(r.target + "\x1b[2J");
      return contents_answer("ok");
    });
  }
  void TearDown() override { expect_clean_log(*service_, {kToken, "pa55-w0rd"}); }

  static FakeForge* forge_;
  static Service* service_;
};
FakeForge* TokenAndLog::forge_ = nullptr;
Service* TokenAndLog::service_ = nullptr;

TEST_F(TokenAndLog, InjectedLineBreaksStayInsideTheirLine) {
  struct Case {
    std::string target;
    std::string fetch_line;  // "" when only the shape is checked
    std::size_t lines;       // written for this request
  } cases[] = {
      {"/alice/manual/a%0Ab", "fetching file content alice:manual - \"a\\nb\"", 2},
      {"/alice/manual/a%0D%0A2024/01/01%2000:00:00%20Listening%20at%20:1",
       "fetching file content alice:manual - \"a\\r\\n2024/01/01 00:00:00 Listening at :1\"", 2},
      {"/al%0Dice/man%0A2024%2F01%2F01%2000:00:00%20forged/x",
       "fetching file content al\\rice:man\\n2024/01/01 00:00:00 forged - \"x\"", 2},
      {"/alice/manual/%1B%5B2J%1B%5BH", "fetching file content alice:manual - \"\\x1b[2J\\x1b[H\"", 2},
      {"/alice/manual/missing%0Aforged", "", 3},
      {"/alice/manual/bad-encoding", "fetching file content alice:manual - \"bad-encoding\"", 3},
      {"/alice/manual/loop", "fetching file content alice:manual - \"loop\"", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::size_t from = service_->lines().size();
    auto r = roundtrip(service_->port(), get(c.target));
    ASSERT_TRUE(r);
    expect_clean_answer(*r, kToken);
    auto l = lines_after(*service_, from, c.lines);
    std::this_thread::sleep_for(20ms);  // a stray extra line would show now
    l = lines_after(*service_, from, c.lines);
    ASSERT_EQ(l.size(), c.lines);
    if (!c.fetch_line.empty()) {
      EXPECT_EQ(l[0], c.fetch_line);
    }
    for (const auto& line : l) {
      EXPECT_FALSE(line.starts_with("!")) << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
  }
  // The forge's own texts are quoted too.
  auto all = service_->lines();
  EXPECT_NE(std::find(all.begin(), all.end(),
                      "expected base64 encoding, found \"x\\n2024/01/01 00:00:00 Listening at :1\\r\\nforged\""),
            all.end());
}

TEST_F(TokenAndLog, ThePasswordInTheForgeAddressIsMasked) {
  std::size_t from = service_->lines().size();
  auto r = roundtrip(service_->port(), get("/alice/manual/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  auto l = lines_after(*service_, from, 3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "GET \"http://reader:***@127.0.0.1:" + std::to_string(forge_->port()) +
                      "/api/v1/repos/alice/manual/contents/missing\"");
  auto seen = forge_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("Authorization"), "token " + kToken);  // the token, not the user information
}

// Many requests logging at once: every line arrives whole. Each request's
// path is one letter repeated, so a line mixed from two would show.
TEST_F(TokenAndLog, ConcurrentLinesNeverMix) {
  constexpr int kRequests = 48;
  constexpr std::size_t kLength = 6000;  // lines beyond one atomic pipe write
  std::size_t from = service_->lines().size();
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      std::string name(kLength, static_cast<char>('a' + i % 26));
      name += std::to_string(i);
      auto r = roundtrip(service_->port(), get("/alice/manual/" + name));
      if (r && r->status == 200) ++served;
    });
  }
  // Read the log while they run, so the pipe never fills.
  std::vector<std::string> l;
  for (int i = 0; i < 1000 && l.size() < 2 * kRequests; ++i) {
    l = lines_after(*service_, from, 0);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : threads) t.join();
  l = lines_after(*service_, from, 2 * kRequests);
  EXPECT_EQ(served, kRequests);
  ASSERT_EQ(l.size(), static_cast<std::size_t>(2 * kRequests));
  std::map<int, int> per_request;
  for (const auto& line : l) {
    SCOPED_TRACE(line.substr(0, 60));
    std::string prefix = line.starts_with("GET ") ? "GET \"http://reader:***@127.0.0.1:" + std::to_string(forge_->port()) +
                                                        "/api/v1/repos/alice/manual/contents/"
                                                  : "fetching file content alice:manual - \"";
    ASSERT_TRUE(line.starts_with(prefix));
    std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    ASSERT_EQ(line.back(), '"');
    ASSERT_GT(name.size(), kLength);
    char letter = name[0];
    EXPECT_EQ(name.find_first_not_of(letter), kLength);
    int id = std::stoi(name.substr(kLength));
    EXPECT_EQ(letter, 'a' + id % 26);
    ++per_request[id];
  }
  EXPECT_EQ(per_request.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [id, n] : per_request) EXPECT_EQ(n, 2) << "request " << id;
}

// A token that cannot go into a header is refused by the client without
// showing it, and nothing reaches the forge.
TEST(TokenUnsendable, IsRefusedWithoutBeingShown) {
  FakeForge forge;
  ServiceEnv env;
  env.api_url = forge.url();
  env.redirect_url = kFallback;
  env.token = "first-half\nsecond-half";
  Service s(env);
  ASSERT_TRUE(s.ready());
  auto r = roundtrip(s.port(), get("/alice/manual/page"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  auto l = lines_after(s, 1, 3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2], "Get \"" + forge.url() + "/api/v1/repos/alice/manual/contents/page\": "
                  "invalid header field value for \"Authorization\"");
  EXPECT_TRUE(forge.requests().empty());
  expect_clean_log(s, {"first-half", "second-half"});
}

}  // namespace
