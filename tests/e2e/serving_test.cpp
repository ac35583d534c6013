// links: support_service support_process support_raw_http support_fake_forge fd_text
// The whole service against a fake forge: which forge request each browser
// request leads to, what the browser gets back and what the log says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "support/fake_forge.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

namespace {

using namespace fd::test;

const std::string kToken = "s3cret-token";

CannedResponse answer(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Unlike a request with Connection: close, this lets the connection stay open, so the end of the
// answer has to be found from its length or chunks.
std::string req(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: docs.local\r\n\r\n";
}

// The fake forge and the service live for the whole suite, while files_, mu_ and skip_ belong to a
// single test. A test fills files_ through serve(), sends a browser request and then checks what
// the forge saw and what was logged.
class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    forge_ = new FakeForge();
    ServiceEnv env;
    // The extra slash here and the blanks around the token below are deliberate: the tests expect
    // a single slash in forge URLs and the bare token in the header, so the service has to trim
    // both.
    env.api_url = forge_->url() + "/";
    env.redirect_url = "https://docs.example/";
    env.token = "  " + kToken + "\t";
    service_ = new Service(env);
  }
  static void TearDownTestSuite() {
    // The service goes first, since it sends its requests to the forge.
    delete service_;
    delete forge_;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->ready());
    forge_->clear();
    // Looks up the target exactly as it arrived, escapes included, so a file escaped differently
    // is a miss. The 404 text is expected again in the log by
    // AFailedFetchLogsThreeLinesAndFallsBack. Tests may replace this handler; the next SetUp
    // installs it again.
    forge_->respond([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = files_.find(r.target);
      if (it == files_.end()) return answer(404, "{\"message\":\"not found\"}");
      return contents_answer(it->second);
    });
    // The service's log grows over the whole suite, so this marks where the current test begins.
    skip_ = service_->lines().size();
  }
  // The key is the full escaped target, such as /api/v1/repos/alice/manual/contents/x.html.
  // Serving the same target again replaces its content. The lock is needed because the responder
  // reads the map while answering.
  void serve(const std::string& forge_target, const std::string& content) {
    std::lock_guard lock(mu_);
    files_[forge_target] = content;
  }
  // The log lines written since the test began.
  std::vector<std::string> log() {
    auto all = service_->lines();
    return {all.begin() + static_cast<long>(std::min(skip_, all.size())), all.end()};
  }
  // Polls for up to about two seconds, 200 rounds of 10 ms, because log lines can arrive after the
  // answer. It returns as soon as n lines are there, and on a timeout returns what there is, so
  // callers must check the size.
  std::vector<std::string> wait_log(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      auto l = log();
      if (l.size() >= n) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log();
  }

  static FakeForge* forge_;
  static Service* service_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::size_t skip_ = 0;
};
FakeForge* Serving::forge_ = nullptr;
Service* Serving::service_ = nullptr;

// Despite its name this ends before the owner; each target adds the /contents/ part itself.
const std::string kContents = "/api/v1/repos/";

TEST_F(Serving, EachRequestNamesOneForgeFile) {
  // The file path goes to the forge as one segment, so guide/intro.html becomes
  // guide%2Fintro.html, and the query is dropped. An empty or blank path becomes docs/index.html.
  // Blanks are cut from both ends of the owner but only from the end of the path: x.html%20 asks
  // for x.html, while %20x.html keeps its space.
  struct Case {
    std::string target, forge_target, logged;
  } cases[] = {
      {"/alice/manual/", "alice/manual/contents/docs%2Findex.html", "alice:manual - \"docs/index.html\""},
      {"/alice/manual/guide/intro.html", "alice/manual/contents/guide%2Fintro.html",
       "alice:manual - \"guide/intro.html\""},
      {"/alice/manual/guide/intro.html?v=2", "alice/manual/contents/guide%2Fintro.html",
       "alice:manual - \"guide/intro.html\""},
      {"/alice/manual/my%20notes.html", "alice/manual/contents/my%20notes.html", "alice:manual - \"my notes.html\""},
      {"/alice/manual/a+b.html", "alice/manual/contents/a+b.html", "alice:manual - \"a+b.html\""},
      {"/alice/manual/a%2Fb.html", "alice/manual/contents/a%2Fb.html", "alice:manual - \"a/b.html\""},
      {"/alice/manual/%2Fx.html", "alice/manual/contents/%2Fx.html", "alice:manual - \"/x.html\""},
      {"/%20alice%20/manual/x.html", "alice/manual/contents/x.html", "alice:manual - \"x.html\""},
      {"/alice/manual/x.html%20", "alice/manual/contents/x.html", "alice:manual - \"x.html\""},
      {"/alice/manual/%20", "alice/manual/contents/docs%2Findex.html", "alice:manual - \"docs/index.html\""},
      {"/alice/manual/%20x.html", "alice/manual/contents/%20x.html", "alice:manual - \" x.html\""},
      {"/alice/manual/.nojekyll", "alice/manual/contents/.nojekyll", "alice:manual - \".nojekyll\""},
      {"/alice/manual/%2E%2E/x", "alice/manual/contents/..%2Fx", "alice:manual - \"../x\""},
      {"/a%2Fb/r/x", "a%2Fb/r/contents/x", "a/b:r - \"x\""},
      {"/o'neil/caf%C3%A9/%C3%A9.md", "o%27neil/caf%C3%A9/contents/%C3%A9.md", "o'neil:caf\xC3\xA9 - \"\xC3\xA9.md\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Records and log mark are reset for each case, so the counts of one request and two lines
    // below concern this case alone.
    forge_->clear();
    skip_ = service_->lines().size();
    serve(kContents + c.forge_target, "ok");
    auto r = roundtrip(service_->port(), req("GET", c.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    auto seen = forge_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, kContents + c.forge_target);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "token " + kToken);
    auto l = wait_log(2);
    ASSERT_EQ(l.size(), 2u);
    // The first line shows the decoded names, the second the URL with its escapes as sent.
    EXPECT_EQ(l[0], "fetching file content " + c.logged);
    EXPECT_EQ(l[1], "GET \"" + forge_->url() + kContents + c.forge_target + "\"");
  }
}

TEST_F(Serving, RefusalsAskNobodyAndLogNothing) {
  // A blank owner and an owner or repository of . or .. are refused, also when blanks surround the
  // dot. A file path is refused only when the whole of it is dots; ../x is passed to the forge as
  // one segment in the test above.
  for (std::string target : {"/%20/manual/", "/alice/%2E%2E/", "/alice/%2E/x.html", "/alice/manual/%2E",
                             "/alice/manual/%2E%2E", "/alice/%20%2E%20/x"}) {
    SCOPED_TRACE(target);
    auto r = roundtrip(service_->port(), req("GET", target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("Location"), "https://docs.example/");
  }
  // An absence cannot be polled for, so a late request or log line gets a short time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(forge_->requests().empty());
  EXPECT_TRUE(log().empty());
}

TEST_F(Serving, AFailedFetchLogsThreeLinesAndFallsBack) {
  // Nothing was served in this test, so the forge answers with the 404 from SetUp. The browser is
  // redirected, and the status and body appear only in the log.
  auto r = roundtrip(service_->port(), req("GET", "/alice/manual/missing.html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("Location"), "https://docs.example/");
  auto l = wait_log(3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "fetching file content alice:manual - \"missing.html\"");
  EXPECT_EQ(l[1], "GET \"" + forge_->url() + kContents + "alice/manual/contents/missing.html\"");
  EXPECT_EQ(l[2], "response had unexpected status 404 - {\"message\":\"not found\"}");
}

TEST_F(Serving, FramingAndTypes) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  // The names have no extension, so the type has to come from the bytes. Leading line breaks do
  // not hide HTML, but a byte order mark does, and CSS and JavaScript count as plain text. An
  // empty type means that no Content-Type is sent.
  struct Case {
    std::string name, content, type;
  } cases[] = {
      {"empty", "", ""},
      {"html", "\n\r\n<!DOCTYPE html><html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"tag", "<html>\n<p>x</p>", "text/html; charset=utf-8"},
      {"css", "body { color: red; }\n", "text/plain; charset=utf-8"},
      {"js", "export const x = 1;\n", "text/plain; charset=utf-8"},
      {"png", png, "image/png"},
      {"prose", "Just some prose about the manual.\n", "text/plain; charset=utf-8"},
      {"bom", "\xEF\xBB\xBF<!DOCTYPE html><html></html>", "text/plain; charset=utf-8"},
      {"2048", std::string(2048, 'x'), "text/plain; charset=utf-8"},
      {"2049", std::string(2049, 'x'), "text/plain; charset=utf-8"},
      {"4MiB", std::string(4 << 20, 'y'), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(kContents + "alice/manual/contents/" + c.name, c.content);
    auto r = roundtrip(service_->port(), req("GET", "/alice/manual/" + c.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), c.type);
    // Tells a header that is absent from one that is present with an empty value.
    EXPECT_EQ(r->has_header("Content-Type"), !c.type.empty());
    EXPECT_EQ(r->body, c.content);
    // The limit is 2048 bytes: a body of that size still has a Content-Length, and one of 2049 is
    // sent in chunks.
    EXPECT_EQ(r->chunked, c.content.size() > 2048);
    if (c.content.size() <= 2048) {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(c.content.size()));
    }
  }
}

TEST_F(Serving, HeadAndPostAreServedLikeGet) {
  serve(kContents + "alice/manual/contents/page.html", "<html>page");
  auto head = roundtrip(service_->port(), req("HEAD", "/alice/manual/page.html"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  // "<html>page" has 6 + 4 = 10 bytes, so HEAD reports the length of the body it leaves out.
  EXPECT_EQ(head->header("Content-Length"), "10");
  auto post = roundtrip(service_->port(), req("POST", "/alice/manual/page.html"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "<html>page");
  auto seen = forge_->requests();
  // Both methods lead to a GET at the forge; even HEAD fetches the file, and POST is not passed on
  // as such.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(Serving, OwnerAndRepositoryCannotForgeALogLine) {
  // %0A decodes to a line break, after which the owner's name imitates the timestamp of a new log
  // line. The expected line keeps it all on one line by showing the break as a backslash and an n.
  auto r = roundtrip(service_->port(), req("GET", "/alice%0A2024%2F01%2F01%2000:00:00%20forged/manual/x"));
  ASSERT_TRUE(r);
  auto l = wait_log(3);
  ASSERT_GE(l.size(), 1u);
  EXPECT_EQ(l[0], "fetching file content alice\\n2024/01/01 00:00:00 forged:manual - \"x\"");
  for (const auto& line : l) EXPECT_NE(line.substr(0, 1), "!") << line;
}

TEST_F(Serving, ATruncatedAnswerIsNotServedAsAnEmptyPage) {
  // A forge refuses files over its size limit with empty content and the
  // true size.
  forge_->respond([](const RecordedRequest&) {
    // The status is 200 and the JSON is well formed, so only comparing the decoded length, 0, with
    // the stated size, 5000000, reveals that the content is missing.
    return answer(200, R"({"type":"file","size":5000000,"encoding":"base64","content":""})");
  });
  auto r = roundtrip(service_->port(), req("GET", "/alice/manual/huge.bin"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  auto l = wait_log(3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2], "response content has 0 bytes, expected 5000000");
}

TEST_F(Serving, TheTokenNeverReachesTheLog) {
  roundtrip(service_->port(), req("GET", "/alice/manual/missing"));
  // A second kind of failure, whose log lines are also searched. Each failed fetch writes three
  // lines, hence the wait for six.
  forge_->respond([](const RecordedRequest&) { return answer(500, "oops"); });
  roundtrip(service_->port(), req("GET", "/alice/manual/x"));
  wait_log(6);
  // Searches the whole log and not just this test's part, so lines from start-up and from earlier
  // tests are covered too.
  for (const auto& line : service_->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(Serving, AReaderWhoLeavesMidFileIsLoggedOnce) {
  // Eight MiB is meant to be more than the socket buffers take in, so the service is still writing
  // when the reader leaves.
  serve(kContents + "alice/manual/contents/big.bin", std::string(8 << 20, 'z'));
  {
    // Ask, then vanish with a reset before the answer has gone out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(service_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string r = req("GET", "/alice/manual/big.bin");
    ASSERT_EQ(::send(fd, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
    // A small receive buffer leaves less room for the answer to drain into before the reset.
    int rcvbuf = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    char first[16];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the answer has begun
    // Lingering with a timeout of zero makes close() drop the connection with a reset instead of
    // an orderly end, so the service's write fails.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  auto l = wait_log(3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "fetching file content alice:manual - \"big.bin\"");
  EXPECT_TRUE(l[2].starts_with("write tcp ")) << l[2];
  // Which error appears depends on timing: a write that meets the reset reports it, and a write
  // after that finds a broken pipe.
  EXPECT_TRUE(l[2].ends_with(": write: connection reset by peer") || l[2].ends_with(": write: broken pipe")) << l[2];
  // The service goes on serving others.
  serve(kContents + "alice/manual/contents/after", "still here");
  auto r = roundtrip(service_->port(), req("GET", "/alice/manual/after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "still here");
}

TEST(ServingUnreachable, AnUnreachableForgeStillLogsTheRequestLine) {
  ServiceEnv env;
  // Nothing is expected to listen on this port. The path /git must stay in front of /api/v1 in the
  // URLs logged below.
  env.api_url = "http://127.0.0.1:9/git";
  Service s(env);
  ASSERT_TRUE(s.ready());
  auto r = roundtrip(s.port(), req("GET", "/alice/manual/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  std::vector<std::string> l;
  // Reads the whole log for up to about three seconds. There is no fixture to skip earlier lines,
  // so the fourth line is awaited and l[0], which precedes the request, is left unchecked.
  for (int i = 0; i < 300 && l.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    l = s.lines();
  }
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1], "fetching file content alice:manual - \"docs/index.html\"");
  const std::string url = "http://127.0.0.1:9/git/api/v1/repos/alice/manual/contents/docs%2Findex.html";
  EXPECT_EQ(l[2], "GET \"" + url + "\"");
  // The error line begins with Get, unlike the GET of the request line, and only its start is
  // compared because the reason follows.
  EXPECT_TRUE(l[3].starts_with("Get \"" + url + "\": ")) << l[3];
}

}  // namespace
