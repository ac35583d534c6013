// links: support_process support_raw_http
// Running out of file descriptors: the accept loop logs, waits with a
// growing delay and recovers once descriptors are free again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <thread>

#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace fd::test;

TEST(AcceptErrors, RetryWithGrowingDelayAndRecover) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  int port = free_port();
  // prlimit lowers the limit for the service alone; the test keeps its own and can open more
  // connections than the service can accept.
  Process p("/usr/bin/prlimit", {"API_URL=http://127.0.0.1:9", "REDIRECT_URL=https://d.example/", "API_TOKEN=t",
                                 "PORT=" + std::to_string(port)},
            {"--nofile=128:128", FORGEDOCS_BINARY});
  ASSERT_TRUE(p.wait_for_err("Listening at", std::chrono::seconds(10)));

  std::vector<std::unique_ptr<RawConn>> conns;
  bool saw_error = false;
  // The connections are held open so that each accepted one keeps a descriptor in use; 400
  // attempts far exceed the limit of 128. Each sixteenth attempt pauses so that the service can
  // reach the limit and log it.
  for (int i = 0; i < 400 && !saw_error; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    if (i % 16 == 15) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      saw_error = p.err().find("http: Accept error:") != std::string::npos;
    }
  }
  ASSERT_TRUE(saw_error) << p.err();
  // Let a few retries pass, then free the descriptors.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  conns.clear();

  bool answered = false;
  // The accept loop may still be in one of its delays, so a single attempt could come too early.
  // 307 is the fallback redirect for "/".
  for (int i = 0; i < 300 && !answered; ++i) {
    auto r = roundtrip(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    answered = r && r->status == 307;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(p.running());

  std::regex note(R"(http: Accept error: accept tcp \S+: accept4: too many open files; retrying in (\d+m?s))");
  std::vector<std::string> delays;
  for (const auto& line : unstamped_lines(p.err())) {
    std::smatch m;
    if (std::regex_match(line, m, note)) delays.push_back(m[1]);
  }
  ASSERT_GE(delays.size(), 3u) << p.err();
  // The delay doubles from 5ms up to 640ms and is then held at 1s instead of 1280ms. Only as many
  // entries are compared as were logged.
  const std::vector<std::string> expected = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  for (std::size_t i = 0; i < delays.size() && i < expected.size(); ++i) EXPECT_EQ(delays[i], expected[i]);
}

}  // namespace
