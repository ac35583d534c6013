#pragma once
// A line logger: every line is "YYYY/MM/DD HH:MM:SS message\n", stamped with
// the local time when the call starts, assembled whole and written with one
// write(2) while the logger holds its lock. A failed write is ignored.
#include <mutex>
#include <string>
#include <string_view>

namespace fd {

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line holding `message` (a line feed is added unless the
  // message already ends with one).
  void line(std::string_view message);

  // The 20-byte stamp "YYYY/MM/DD HH:MM:SS " for the current local time,
  // cached per thread for the current second.
  static void append_stamp(std::string& out);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace fd
