#include "logging.hpp"

#include <unistd.h>

#include <string>

namespace forgedocs::log {

fd::Logger& logger() {
  static fd::Logger instance(STDERR_FILENO);
  return instance;
}

namespace {

// Constructs the logger during static initialisation, so that it is ready
// before main starts.
[[maybe_unused]] fd::Logger& early_logger = logger();

}  // namespace

void printf(std::string_view fmt, std::initializer_list<fd::Arg> args) {
  thread_local std::string message;
  message.clear();
  fd::format_to(message, fmt, args);
  logger().line(message);
  if (message.capacity() > 64 * 1024) std::string().swap(message);
}

void println(std::string_view text) { logger().line(text); }

// A fatal line ends the process at once: no destructors, no exit handlers,
// and requests in progress on other threads are abandoned. The log is written
// straight to the descriptor, so nothing is left in a buffer.
void fatal(std::string_view text) {
  logger().line(text);
  ::_exit(1);
}

void fatalf(std::string_view fmt, std::initializer_list<fd::Arg> args) {
  const std::string message = fd::format(fmt, args);
  logger().line(message);
  ::_exit(1);
}

}  // namespace forgedocs::log
