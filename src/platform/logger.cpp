#include "platform/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace fd {

namespace {

// The stamp of the second last seen by this thread. Formatting it takes a
// time-zone conversion, so it is redone only when the second changes.
struct StampCache {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  char text[32] = {};
  std::size_t len = 0;
};

thread_local StampCache stamp_cache;

// Writes the decimal digits of v, at least `width` of them, ending at `end`;
// returns the start.
char* put_digits(char* end, long v, int width) {
  const bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
    --width;
  } while (u || width > 0);
  if (neg) *--p = '-';
  return p;
}

void fill_stamp(StampCache& c, std::time_t now) {
  std::tm tm{};
  if (!localtime_r(&now, &tm)) tm = std::tm{};
  char* t = c.text;
  if (tm.tm_year >= -1900 && tm.tm_year <= 9999 - 1900) {
    const int y = tm.tm_year + 1900;
    t[0] = static_cast<char>('0' + y / 1000);
    t[1] = static_cast<char>('0' + y / 100 % 10);
    t[2] = static_cast<char>('0' + y / 10 % 10);
    t[3] = static_cast<char>('0' + y % 10);
    t += 4;
  } else {
    // Years beyond four digits keep all their digits.
    char digits[24];
    char* end = digits + sizeof digits;
    char* start = put_digits(end, static_cast<long>(tm.tm_year) + 1900, 4);
    for (char* q = start; q != end; ++q) *t++ = *q;
  }
  auto two = [&t](int v, char after) {
    t[0] = static_cast<char>('0' + v / 10 % 10);
    t[1] = static_cast<char>('0' + v % 10);
    t[2] = after;
    t += 3;
  };
  *t++ = '/';
  two(tm.tm_mon + 1, '/');
  two(tm.tm_mday, ' ');
  two(tm.tm_hour, ':');
  two(tm.tm_min, ':');
  two(tm.tm_sec, ' ');
  c.len = static_cast<std::size_t>(t - c.text);
  c.second = now;
}

// One write(2) for the whole line; further calls only to finish that same
// line after an interruption or a short write. Errors are ignored, and errno
// is left as the caller had it.
void write_all(int fd, const char* p, std::size_t n) {
  const int saved = errno;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) break;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  errno = saved;
}

// A line buffer that grew for an unusually long message is not kept.
constexpr std::size_t kKeepCapacity = 64 * 1024;

}  // namespace

void Logger::append_stamp(std::string& out) {
  const std::time_t now = std::time(nullptr);
  StampCache& c = stamp_cache;
  if (now != c.second) fill_stamp(c, now);
  out.append(c.text, c.len);
}

void Logger::line(std::string_view message) {
  thread_local std::string buf;
  buf.clear();
  // The stamp is taken now, before the lock is waited for.
  append_stamp(buf);
  buf.append(message);
  if (message.empty() || message.back() != '\n') buf.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(mu_);
    write_all(fd_, buf.data(), buf.size());
  }
  if (buf.capacity() > kKeepCapacity) std::string().swap(buf);
}

}  // namespace fd
