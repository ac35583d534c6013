#pragma once
// Writing JSON text. File names are bytes, not necessarily UTF-8, while a
// JSON text must be UTF-8: bytes that are not part of valid UTF-8 are
// written as U+FFFD, as other forges do.
#include <cstdint>
#include <string>
#include <string_view>

namespace localforge::json {

// Appends `s` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s);

// A flat JSON object built member by member, in the order added.
class Object {
 public:
  Object& text(std::string_view name, std::string_view value);
  Object& number(std::string_view name, std::uint64_t value);
  // Appends `value` as it is: it must already be JSON text.
  Object& raw(std::string_view name, std::string_view value);
  std::string str() const { return body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_ = "{";
};

// {"message":TEXT}, the shape of every error answer.
std::string message(std::string_view text);

}  // namespace localforge::json
