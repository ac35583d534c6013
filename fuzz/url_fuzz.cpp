// links: fd_url fd_text
// The URL syntax check and the path helpers on arbitrary text.
//   parse: an accepted text is written back unchanged by to_string, a
//     refused one gets an error text of the form "parse \"...\": reason";
//   redact: a text that does not parse comes back unchanged, one that does
//     parses again;
//   escape_segment / escape_path: the output holds only the characters that
//     may stay plus "%XX" escapes, and unescape gives the input back;
//   clean: idempotent, rooted exactly when the input is, no "." or ".."
//     segments and no empty segments left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace {

void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool same(const fd::url::Parts& a, const fd::url::Parts& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.userinfo == b.userinfo &&
         a.has_authority == b.has_authority && a.host == b.host && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only `keep`, letters, digits and "%XX" with upper-case digits.
bool escaped_with(std::string_view s, std::string_view keep) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (alnum(c) || keep.find(c) != std::string_view::npos) continue;
    if (c != '%' || i + 2 >= s.size() || !upper_hex(s[i + 1]) || !upper_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

void check_clean(std::string_view in) {
  std::string c = fd::url::clean(in);
  if (c.empty()) fail("clean gave empty text", in);
  if (fd::url::clean(c) != c) fail("clean is not idempotent", in);
  if (in.starts_with('/') != c.starts_with('/')) fail("clean changed rootedness", in);
  if (c == "." || c == "/") return;
  std::string_view rest = c;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  bool rooted = c.starts_with('/');
  bool leading = true;  // ".." may stay at the front of a relative path
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) fail("clean left an empty segment", in);
    if (seg == ".") fail("clean left a \".\" segment", in);
    if (seg == "..") {
      if (rooted || !leading) fail("clean left a \"..\" segment", in);
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto p = fd::url::parse(in);
  if (p) {
    std::string back = fd::url::to_string(*p);
    if (back != in) fail("to_string(parse(x)) != x", in);
    auto again = fd::url::parse(back);
    if (!again || !same(*again, *p)) fail("parse(to_string(parse(x))) differs", in);
    if (!fd::url::parse(fd::url::redact(in))) fail("redact of a valid URL does not parse", in);
  } else {
    if (!p.error().text.starts_with("parse \"")) fail("error text not of the form parse \"...\": reason", in);
    if (fd::url::redact(in) != in) fail("redact changed a text that does not parse", in);
  }

  std::string seg = fd::url::escape_segment(in);
  if (!escaped_with(seg, "-._~$&+:=@")) fail("escape_segment left a byte it must escape", in);
  if (fd::url::unescape(seg) != in) fail("unescape(escape_segment(x)) != x", in);
  std::string path = fd::url::escape_path(in);
  if (!escaped_with(path, "-._~$&+,/:;=@")) fail("escape_path left a byte it must escape", in);
  if (fd::url::unescape(path) != in) fail("unescape(escape_path(x)) != x", in);
  if (!fd::url::is_valid_escaped_path(path)) fail("escape_path output is not a valid escaped path", in);

  check_clean(in);
  (void)fd::url::join_path(in, {"api/v1", seg});
  return 0;
}
