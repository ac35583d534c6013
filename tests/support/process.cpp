/*
 * Runs a program with its standard output and error on two pipes and collects the error text in
 * memory, while the output is read and dropped. The parent's ends are non-blocking, and nothing
 * reads them in the background: bytes move only when a method calls drain(), so a chatty child can
 * fill a pipe and stall between calls. The wait methods alternate draining with short polls until
 * a deadline. Once the child has been reaped, its pid is neither waited for nor signalled again.
 * Two free helpers pick a port and strip log stamps.
 */
#include "support/process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fd::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the strings' own storage, so `v` must outlive the result and stay
// unchanged. The closing null marks the end of the array for execve.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Reads whatever is available from a non-blocking descriptor; closes it at
// end of file and sets it to -1.
void read_available(int& fd, std::string* into) {
  char buf[4096];
  // Keeps reading until the pipe is empty or closed, since one read takes at most 4096 bytes. A
  // null `into` still empties the pipe.
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into) into->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ::close(fd);  // end of file or a hard error
    fd = -1;
  }
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& env,
                 const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls run between fork and execve.
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  int out[2], err[2];
  make_pipe(out);
  make_pipe(err);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ < 0) {
    // Saved first, because the close calls below may overwrite errno.
    int e = errno;
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    if (devnull >= 0) ::close(devnull);
    throw std::runtime_error(std::string("fork: ") + std::strerror(e));
  }
  if (pid_ == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so descriptors 0 to 2 survive execve
    // while the originals vanish.
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The text goes into the error pipe, so err() shows it and
    // wait() returns 127; _exit avoids running the parent's exit handlers in the child.
    static const char msg[] = "execve failed\n";
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent must not hold the write ends, or its reads would not see end of file when the child
  // ends.
  if (devnull >= 0) ::close(devnull);
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

// Waiting after the SIGKILL reaps the child, so no zombie stays behind.
Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (err_fd_ >= 0) ::close(err_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Process::drain() {
  read_available(err_fd_, &err_);
  read_available(out_fd_, nullptr);  // only read so that the child never blocks on it
}

std::string Process::err() {
  drain();
  return err_;
}

// The call that first sees the child ended also reaps it and stores the status; later calls answer
// from `reaped_`, as the system may have given the pid to another process.
bool Process::running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return false;
  }
  return true;
}

// Searches all the text gathered so far, so it also finds a needle written before the call or
// split over two reads.
bool Process::wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    drain();
    if (err_.find(needle) != std::string::npos) return true;
    if (err_fd_ < 0) return false;  // the child closed standard error: nothing more comes
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Standard output comes second so that a count of 1 leaves it out once closed.
    pollfd pfd[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    ::poll(pfd, out_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

// A time-out leaves the child running, so the caller may wait again or kill it.
int Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    drain();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    // Exit is noticed by polling waitpid; the pipes wake us early for output.
    pollfd pfd[2];
    int n = 0;
    if (err_fd_ >= 0) pfd[n++] = {err_fd_, POLLIN, 0};
    if (out_fd_ >= 0) pfd[n++] = {out_fd_, POLLIN, 0};
    int ms = static_cast<int>(std::min<long long>(left.count(), 10));
    if (n > 0)
      ::poll(pfd, static_cast<nfds_t>(n), ms);
    else
      ::usleep(static_cast<useconds_t>(ms) * 1000);
  }
  // Picks up what the child wrote between the last drain and its end.
  drain();
  return status_;
}

void Process::kill(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

// Binding to port 0 lets the system choose. The socket is closed before returning, so the port is
// not reserved and should be used soon.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(s);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

std::vector<std::string> unstamped_lines(const std::string& log) {
  // "YYYY/MM/DD HH:MM:SS ": 'd' a digit, anything else itself.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  auto stamped = [](std::string_view line) {
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      char c = line[i];
      if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto end = log.find('\n', pos);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + pos, end - pos);
    pos = end + 1;
    if (stamped(line))
      lines.emplace_back(line.substr(shape.size()));
    else
      lines.push_back("!" + std::string(line));
  }
  return lines;
}

}  // namespace fd::test
