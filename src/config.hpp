#pragma once
// The four configuration values, read once from the environment at start-up
// and only read afterwards.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace forgedocs {

extern std::string API_URL;       // the forge's base URL
extern std::string REDIRECT_URL;  // the target of the fallback redirect
extern std::string API_TOKEN;     // the whole Authorization value: "token " + token
extern std::string PORT;          // decimal text, as given (trimmed)
// Optional: "sniff" (the default) types files by their content alone;
// "extension" types web assets by their file name, sniffing the rest.
extern std::string CONTENT_TYPES;

// The variable's value trimmed of white space, or the error
// "required environment variable \"NAME\" was not set".
fd::Result<std::string> getvar(std::string_view name);

// Loads the four values in order; the error holds the fatal message of the
// first failure. Values loaded before a failure stay set.
fd::Result<void> loadconfig();

// True when `text` reads as a signed 64-bit decimal integer.
bool is_int64(std::string_view text);

}  // namespace forgedocs
