// links: support_service support_process support_raw_http support_fake_forge fd_text
// The optional typing of web assets by file name.
#include <gtest/gtest.h>

#include <map>

#include "support/fake_forge.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"

namespace {

using namespace fd::test;

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The keys are the last segment of the target the forge receives. The slash inside a file path
// arrives there escaped, which is why "docs%2Findex.html" is a single key. The picture starts with
// the PNG signature, so its content can be recognised although its extension is not.
std::map<std::string, std::string> files() {
  return {{"style.css", "body { color: red }\n"},
          {"app.mjs", "export const x = 1;\n"},
          {"logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
          {"data.zzqq", "plain words\n"},
          {"pic.unknown", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0')},
          {"docs%2Findex.html", "no tags, just text\n"}};
}

struct Expect {
  std::string target, type;
};

// Each call starts its own forge and service, because the typing mode comes from the environment
// at start-up. A failed ASSERT leaves only this function, not the test that called it.
void check(const std::vector<std::string>& extra, const std::vector<Expect>& expect) {
  FakeForge forge;
  auto content = files();
  // The map is captured by copy: `content` is destroyed before `forge`, whose handler must not be
  // left with a dangling reference.
  forge.respond([content](const RecordedRequest& r) {
    auto slash = r.target.rfind('/');
    auto it = content.find(r.target.substr(slash + 1));
    // A name not in the map gets a 404, so a wrongly built forge target shows up as a failed
    // status check below.
    if (it == content.end()) {
      CannedResponse no;
      no.status = 404;
      return no;
    }
    return contents_answer(it->second);
  });
  ServiceEnv env;
  env.api_url = forge.url();
  env.extra = extra;
  Service s(env);
  ASSERT_TRUE(s.ready()) << s.process().err();
  for (const auto& e : expect) {
    auto r = roundtrip(s.port(), get(e.target));
    ASSERT_TRUE(r) << e.target;
    EXPECT_EQ(r->status, 200) << e.target;
    EXPECT_EQ(r->header("Content-Type"), e.type) << e.target;
  }
}

// An unset variable and "sniff" must behave alike. Style sheet, script and SVG all come out as
// plain text because their names are ignored.
TEST(ContentTypes, DefaultSniffsContentAlone) {
  std::vector<Expect> expect = {{"/o/r/style.css", "text/plain; charset=utf-8"},
                                {"/o/r/app.mjs", "text/plain; charset=utf-8"},
                                {"/o/r/logo.svg", "text/plain; charset=utf-8"},
                                {"/o/r/", "text/plain; charset=utf-8"}};
  check({}, expect);
  check({"CONTENT_TYPES=sniff"}, expect);
}

// The blanks around the value must be trimmed. Unknown extensions fall back to the content, giving
// plain text for data.zzqq and image/png for pic.unknown. "/o/r/" stands for docs/index.html,
// whose body has no tags, so text/html can come only from the name.
TEST(ContentTypes, ExtensionTypesWebAssetsAndSniffsTheRest) {
  check({"CONTENT_TYPES= extension "}, {{"/o/r/style.css", "text/css; charset=utf-8"},
                                        {"/o/r/app.mjs", "text/javascript; charset=utf-8"},
                                        {"/o/r/logo.svg", "image/svg+xml"},
                                        {"/o/r/data.zzqq", "text/plain; charset=utf-8"},
                                        {"/o/r/pic.unknown", "image/png"},
                                        {"/o/r/", "text/html; charset=utf-8"}});
}

TEST(ContentTypes, AnyOtherValueIsFatal) {
  // The value is case-sensitive: "Extension" is refused although "extension" is valid.
  Process p(FORGEDOCS_BINARY, {"API_URL=http://127.0.0.1:9", "REDIRECT_URL=https://d.example/", "API_TOKEN=t",
                               "PORT=0", "CONTENT_TYPES=Extension"});
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  auto lines = unstamped_lines(p.err());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "invalid CONTENT_TYPES \"Extension\" - must be \"sniff\" or \"extension\"");

  // The required variables are still checked first.
  Process q(FORGEDOCS_BINARY, {"API_URL=http://127.0.0.1:9", "CONTENT_TYPES=bogus"});
  // Both REDIRECT_URL and CONTENT_TYPES are wrong here, and only the first may be reported.
  EXPECT_EQ(q.wait(std::chrono::seconds(10)), 1);
  lines = unstamped_lines(q.err());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "required environment variable \"REDIRECT_URL\" was not set");
}

}  // namespace
