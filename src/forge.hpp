#pragma once
// The forge contents client: the API address and the fetch of one file.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace forgedocs {

// Formats `format` with `args` (each "%s" takes the next argument verbatim)
// and joins API_URL, "api/v1" and the result into one URL. Empty when
// API_URL does not parse.
std::string endpoint(std::string_view format, std::initializer_list<std::string_view> args);

// The forge's JSON answer, decoded into the file's bytes: checks the
// encoding, decodes the Base64 content and compares its length with "size"
// when the answer gives one.
fd::Result<std::string> decodeanswer(std::string body);

}  // namespace forgedocs
