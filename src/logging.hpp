#pragma once
// The process-wide logger on standard error, ready before main starts and
// never reconfigured.
#include <initializer_list>
#include <string_view>

#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace forgedocs::log {

fd::Logger& logger();

// A formatted line: `fmt` with the verbs %s %d %v %q.
void printf(std::string_view fmt, std::initializer_list<fd::Arg> args);
// A value line: the text alone (used for an error's text).
void println(std::string_view text);
// A fatal line: written like the others, then exit status 1.
[[noreturn]] void fatal(std::string_view text);
[[noreturn]] void fatalf(std::string_view fmt, std::initializer_list<fd::Arg> args);

}  // namespace forgedocs::log
