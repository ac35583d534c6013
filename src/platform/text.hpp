#pragma once
// Text helpers: Unicode trimming, Go-style %q quoting and a small formatter
// for the verbs %s %d %v %q.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"

namespace fd {

// Removes characters with the Unicode White_Space property from both ends of
// `s` (read as UTF-8). A byte that is not part of valid UTF-8 is never white
// space. Returns a view into `s`.
std::string_view trim(std::string_view s);

// Appends `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r
// \t \v, \xHH (lower-case) for other control bytes and for every byte that is
// not valid UTF-8, \uHHHH or \UHHHHHHHH for other non-printable characters.
// Printable: Unicode categories L, M, N, P, S and U+0020.
void append_quoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Appends `s` unchanged unless it holds a control byte (below 0x20, or 0x7F);
// such bytes are written as append_quoted writes them, without the quotes.
void append_escaped_controls(std::string& out, std::string_view s);

// Go's short form of a duration: 5ms, 1s, 1.5s, 2m0s, 1h0m0s, 0s.
std::string format_duration(std::chrono::nanoseconds d);

// One formatter argument: a text, an integer or a duration.
class Arg {
 public:
  enum class Kind { Text, Int, Duration };
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s) {}
  Arg(const Error& e) : kind_(Kind::Text), text_(e.text) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I i) : kind_(Kind::Int), int_(static_cast<long long>(i)) {}
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d)
      : kind_(Kind::Duration), dur_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  long long integer() const { return int_; }
  std::chrono::nanoseconds duration() const { return dur_; }

 private:
  Kind kind_;
  std::string_view text_;
  long long int_ = 0;
  std::chrono::nanoseconds dur_{0};
};

// Formats `fmt` with the verbs %s (text unchanged), %d (integer in decimal),
// %v (default text form: a text unchanged, an integer in decimal, a duration
// in its short form), %q (text quoted as by append_quoted) and %% (a percent
// sign). A verb without an argument writes "%!v(MISSING)" with its letter;
// arguments left over are ignored.
void format_to(std::string& out, std::string_view fmt, std::initializer_list<Arg> args);
std::string format(std::string_view fmt, std::initializer_list<Arg> args);

}  // namespace fd
