#include "config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace forgedocs {

std::string API_URL;
std::string REDIRECT_URL;
std::string API_TOKEN;
std::string PORT;
std::string CONTENT_TYPES = "sniff";

namespace {

// Hides the password of a URL's user information even when the text does
// not parse: the authority is taken to follow the first "://", or a leading
// "//", and to end at the next "/", "?" or "#".
std::string mask_password(std::string_view text) {
  std::size_t start;
  if (auto sep = text.find("://"); sep != std::string_view::npos)
    start = sep + 3;
  else if (text.starts_with("//"))
    start = 2;
  else
    return std::string(text);
  auto end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto authority = text.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

// The form of a configured URL that may stand in a message.
std::string safe(std::string_view value) {
  if (fd::url::parse(value)) return fd::url::redact(value);
  return mask_password(value);
}

// The syntax check's error for `value`, rebuilt around the safe form of the
// text it quotes so that no password reaches the message.
std::string safe_parse_error(std::string_view value, const fd::Error& err) {
  std::string_view u = value.substr(0, value.find('#'));
  for (std::string_view tested : {u, value}) {
    std::string prefix = fd::format("parse %q: ", {tested});
    if (std::string_view(err.text).starts_with(prefix)) {
      std::string_view reason = std::string_view(err.text).substr(prefix.size());
      return fd::format("parse %q: %s", {safe(tested), reason});
    }
  }
  return err.text;
}

// Steps shared by both configured URLs: presence, syntax and the "http" prefix.
fd::Result<void> loadurl(std::string& out, std::string_view name, std::string_view prefix_msg) {
  auto v = getvar(name);
  if (!v) return fd::fail(v.error().text);
  out = *v;
  if (auto p = fd::url::parse(out); !p) {
    std::string msg = "invalid ";
    msg += name;
    msg += " %q";
    return fd::fail(fd::format(msg, {safe_parse_error(out, p.error())}));
  }
  if (!out.starts_with("http")) return fd::fail(fd::format(prefix_msg, {safe(out)}));
  return {};
}

}  // namespace

fd::Result<std::string> getvar(std::string_view name) {
  std::string key(name);
  const char* raw = std::getenv(key.c_str());
  std::string_view value = raw ? fd::trim(raw) : std::string_view();
  if (value.empty()) return fd::fail(fd::format("required environment variable %q was not set", {name}));
  return std::string(value);
}

bool is_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Magnitude limit: 2^63 - 1, or 2^63 for a negative number.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (limit - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

fd::Result<void> loadconfig() {
  if (auto ok = loadurl(API_URL, "API_URL", "invalid API_URL %q - must being with http(s)://"); !ok)
    return ok;
  if (auto ok = loadurl(REDIRECT_URL, "REDIRECT_URL",
                        "invalid REDIRECT_URL %q - must begin with \"http(s)://\"");
      !ok)
    return ok;

  auto token = getvar("API_TOKEN");
  if (!token) return fd::fail(token.error().text);
  API_TOKEN = "token " + *token;

  auto port = getvar("PORT");
  if (!port) return fd::fail(port.error().text);
  PORT = *port;
  if (!is_int64(PORT)) return fd::fail(fd::format("invalid port number %q", {PORT}));

  // Optional, and checked only after the four required values.
  if (auto types = getvar("CONTENT_TYPES")) {
    if (*types != "sniff" && *types != "extension")
      return fd::fail(fd::format("invalid CONTENT_TYPES %q - must be \"sniff\" or \"extension\"", {*types}));
    CONTENT_TYPES = *types;
  }
  return {};
}

}  // namespace forgedocs
