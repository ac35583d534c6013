// links: fd_text
#include "platform/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A pipe whose read end is drained by a thread while the test writes, so that
// a writer never blocks on a full pipe.
class PipeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const ssize_t n = ::read(fds_[0], buf.data(), buf.size());
        if (n > 0) {
          out_.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
    });
  }

  void TearDown() override {
    close_write_end();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }

  int write_fd() const { return fds_[1]; }

  // Closes the write end and returns everything that was written to it.
  std::string finish() {
    close_write_end();
    reader_.join();
    return out_;
  }

 private:
  void close_write_end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string out_;
};

TEST_F(PipeLog, LineShape) {
  {
    fd::Logger log(write_fd());
    log.line("Listening at :8080");
    log.line("ends with a line feed\n");
    log.line("");
    log.line("two\nlines");
    log.line("\n");
    log.line("two at the end\n\n");
  }
  const std::string out = finish();
  const std::regex want("^" + kStamp + "Listening at :8080\n" +  //
                        kStamp + "ends with a line feed\n" +    //
                        kStamp + "\n" +                         //
                        kStamp + "two\nlines\n" +               //
                        kStamp + "\n" +                         //
                        kStamp + "two at the end\n\n$");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

std::string local_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Stamp, IsTheLocalTimeNow) {
  // A zone five and a half hours east of UTC, so a stamp in UTC, or one
  // built from the wrong fields, cannot pass.
  ScopedTimeZone tz("XST-05:30");
  for (int round = 0; round < 2; ++round) {
    // A fresh thread has nothing cached yet; the second round reads the cache.
    std::thread([] {
      for (int call = 0; call < 2; ++call) {
        const std::time_t before = std::time(nullptr);
        std::string got = "keep:";
        fd::Logger::append_stamp(got);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(got.size(), 5u + 20u) << got;
        EXPECT_EQ(got.substr(0, 5), "keep:");
        const std::string stamp = got.substr(5);
        EXPECT_TRUE(stamp == local_stamp(before) || stamp == local_stamp(after))
            << stamp << " vs " << local_stamp(before);
      }
    }).join();
  }
}

TEST(Logger, FailedWriteIsIgnored) {
  fd::Logger log(-1);
  errno = ENOENT;
  log.line("nobody reads this");
  EXPECT_EQ(errno, ENOENT);  // the caller's errno is left alone
}

// The payload of line `i` of writer `w`: mostly short lines, some longer than
// the pipe's atomic write size and a few far larger than the pipe buffer.
std::size_t payload_size(int i) {
  if (i % 97 == 0) return 300'000;
  if (i % 7 == 0) return 9'000;
  return 10 + static_cast<std::size_t>(i % 50);
}

TEST_F(PipeLog, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 8;
  constexpr int kLines = 400;
  {
    fd::Logger log(write_fd());
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&log, &start, w] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) {
          std::string msg = "w" + std::to_string(w) + " " + std::to_string(i) + " ";
          msg.append(payload_size(i), static_cast<char>('a' + w));
          log.line(msg);
        }
      });
    }
    for (auto& t : writers) t.join();
  }
  const std::string out = finish();

  const std::regex stamp("^" + kStamp + "$");
  std::vector<int> next(kWriters, 0);
  std::size_t pos = 0, count = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated last line";
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    ++count;
    ASSERT_GE(line.size(), 20u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 80);
    int w = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "w%d %d %n", &w, &i, &used), 2) << line.substr(0, 80);
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 80);
    // Each writer's lines arrive whole and in the order it wrote them.
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
    const std::string payload = line.substr(20 + static_cast<std::size_t>(used));
    ASSERT_EQ(payload, std::string(payload_size(i), static_cast<char>('a' + w)))
        << "writer " << w << " line " << i;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kWriters * kLines));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines) << "writer " << w;
}

}  // namespace
