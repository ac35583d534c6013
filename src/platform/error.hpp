#pragma once
// Errors are values that carry a text; only the text is ever used.
#include <expected>
#include <string>
#include <utility>

namespace fd {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace fd
