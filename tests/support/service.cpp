/*
 * Starts the service on a port from free_port(), handed over in its environment, and probes that
 * port until a connection succeeds. The child inherits nothing, so a variable it needs must be put
 * in the list here. The constructor returns normally even when the service exits early or ten
 * seconds pass; callers learn of it from ready().
 */
#include "support/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fd::test {

namespace {
// A successful probe is a real connection, closed at once without sending anything.
bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

Service::Service(const ServiceEnv& env) {
  port_ = free_port();
  std::vector<std::string> vars = {"API_URL=" + env.api_url, "REDIRECT_URL=" + env.redirect_url,
                                   "API_TOKEN=" + env.token, "PORT=" + std::to_string(port_), "TZ=UTC"};
  for (const auto& e : env.extra) vars.push_back(e);
  // Sanitizer settings of the test run reach the service too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) vars.push_back(std::string(name) + "=" + v);
  proc_ = std::make_unique<Process>(FORGEDOCS_BINARY, vars);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (can_connect(port_)) {
      ready_ = true;
      return;
    }
    // No point in probing a dead child; what it wrote can still be read through lines().
    if (!proc_->running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Service::lines() { return unstamped_lines(proc_->err()); }

}  // namespace fd::test
