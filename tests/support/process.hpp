#pragma once
// Starting a program as a child process with a given environment, capturing
// its standard error, for end-to-end tests.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fd::test {

class Process {
 public:
  // Starts `binary` with exactly `env` ("NAME=value" entries; nothing is
  // inherited) and `args`. Standard output and error are captured.
  Process(const std::string& binary, const std::vector<std::string>& env,
          const std::vector<std::string>& args = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Standard error read so far (reads what is available without blocking).
  std::string err();
  // Waits until standard error holds `needle`, at most `timeout`.
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the child to end; returns its exit status, 128+signal for a
  // signal, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void kill(int sig);
  bool running();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string err_;
  void drain();
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// The lines of a log with their "YYYY/MM/DD HH:MM:SS " stamps removed;
// lines without a stamp are kept with a leading "!".
std::vector<std::string> unstamped_lines(const std::string& log);

}  // namespace fd::test
