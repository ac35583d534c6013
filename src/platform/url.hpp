#pragma once
// URL helpers: a syntax check and split of URL text, percent-encoding, the
// path-joining of an API base URL and a password-hiding form for logs.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace fd::url {

// The pieces of a URL as written (nothing decoded).
struct Parts {
  std::string scheme;                  // without ":"; empty when there is none
  std::string opaque;                  // set for "scheme:opaque" forms (mailto:x)
  std::optional<std::string> userinfo; // before the last "@" of the authority
  bool has_authority = false;          // "//" was present
  std::string host;                    // host with its port part, as written
  std::string path;                    // raw path, as written
  std::optional<std::string> query;    // after "?", without it
  std::optional<std::string> fragment; // after "#", without it
};

// Splits `text` and checks it with the rules of a configured address.
// Errors carry the complete text "parse \"TEXT\": reason" (TEXT in %q form:
// the text before "#", or the whole value for a bad escape in the fragment).
Result<Parts> parse(std::string_view text);

// Writes `p` back as text (the inverse of parse for well-formed parts).
std::string to_string(const Parts& p);

// The same text with the password of its user information, if any, replaced
// by "***". Text that does not parse is returned unchanged.
std::string redact(std::string_view text);

// Percent-encodes `s` as one path segment: A-Z a-z 0-9 and - . _ ~ $ & + : = @
// stay, every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string escape_segment(std::string_view s);

// Percent-encodes a decoded path: letters, digits and - . _ ~ $ & + , / : ; = @
// stay, every other byte becomes "%XX" (upper-case).
std::string escape_path(std::string_view s);

// Decodes "%XX" escapes (either case); everything else, "+" included, stays.
// An invalid escape is left as written.
std::string unescape(std::string_view s);

// True when `s` is a valid percent-encoded path as a client may write it:
// letters, digits, "%XX" escapes and - . _ ~ ! $ & ' ( ) * + , ; = : @ [ ] /
bool is_valid_escaped_path(std::string_view s);

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// segments go, ".." removes itself and the segment before it (at the root it
// is just removed), a trailing "/" is removed. A rooted input stays rooted;
// an empty input gives ".".
std::string clean(std::string_view path);

// Joins the base URL's escaped path, each of `elems` and cleans the result
// (see the forge client's URL joiner); scheme, user information, host, query
// and fragment of `base` are carried over. Returns empty text if `base` does
// not parse.
std::string join_path(std::string_view base, std::initializer_list<std::string_view> elems);

}  // namespace fd::url
