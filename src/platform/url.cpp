/*
 * Splits URL text into Parts, checks the pieces, and writes them back as text, with
 * percent-encoding and lexical path cleaning alongside. parse runs split first, which cannot fail,
 * and then checks the separated pieces, which still hold their escapes. Because nothing is decoded
 * on that way, redact and join_path can parse, change a field and call to_string without altering
 * the rest. No state is shared: each result depends on the arguments alone.
 */
#include "platform/url.hpp"
#include "platform/ascii.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace fd::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// True when s[i] starts a "%XX" escape.
bool escape_at(std::string_view s, std::size_t i) {
  // The length test comes before the digits are read, so a "%4" at the end of the text gives false
  // instead of a read past it. The caller must pass i < s.size().
  return s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
}

void append_hex_escape(std::string& out, unsigned char b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[b >> 4];
  out += digits[b & 0x0F];
}

std::string escape_error(std::string_view s, std::size_t i) {
  // substr clamps at the end, so a cut-off "%4" is quoted as the two characters that are there.
  return "invalid URL escape " + quote(s.substr(i, 3));
}

// The first "%" in `s` that does not start a "%XX" escape, as a reason.
std::optional<std::string> bad_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!escape_at(s, i)) return escape_error(s, i);
    i += 2;
  }
  return std::nullopt;
}

// ASCII characters a host may hold as they are ("%" is handled apart).
bool host_char(char c) { return is_alnum(c) || one_of(c, "-._~!$&'()*+,;=:[]<>\""); }

// One left-to-right pass over (part of) a host: the first bad escape or bad
// character. Inside a zone identifier every well-formed escape is accepted;
// elsewhere an escape must encode a byte of 0x80 or above, or be "%25".
std::optional<std::string> host_fault(std::string_view s, bool zone) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!escape_at(s, i)) return escape_error(s, i);
      // A first digit below 8 means a byte below 0x80: "%41" is refused and "%C3" passes. "%25" is
      // let through because it introduces a zone identifier.
      if (!zone && hex_value(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return escape_error(s, i);
      i += 2;
      continue;
    }
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and count as
    // below 0x80. As written, raw non-ASCII bytes are accepted.
    if (static_cast<unsigned char>(c) < 0x80 && !host_char(c))
      return "invalid character " + quote(s.substr(i, 1)) + " in host name";
  }
  return std::nullopt;
}

// ":" followed only by digits, ":" alone, or nothing.
bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!is_digit(c)) return false;
  return true;
}

// Takes the host with its port. A bracketed host with a zone is checked in three pieces under two
// rules: "[fe80::1%25en0]:80" gives "[fe80::1" and "]:80" under the strict rule and "%25en0" under
// the zone rule.
std::optional<std::string> check_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    auto port = host.substr(close + 1);
    if (!valid_port(port)) return format("invalid port %q after host", {port});
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto f = host_fault(host.substr(0, zone), false)) return f;
      if (auto f = host_fault(host.substr(zone, close - zone), true)) return f;
      return host_fault(host.substr(close), false);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The colon stays in the piece because valid_port expects it.
    auto port = host.substr(colon);
    if (!valid_port(port)) return format("invalid port %q after host", {port});
  }
  return host_fault(host, false);
}

// "%" is accepted here without a look at what follows, so parse calls bad_escape afterwards. "@"
// is accepted because split cuts at the last one and leaves earlier ones in this part.
bool valid_userinfo(std::string_view s) {
  for (char c : s)
    if (!is_alnum(c) && !one_of(c, "-._:~!$&'()*+,;=%@")) return false;
  return true;
}

// `u` points into the caller's text, so a Split must not outlive it, while `parts` owns its
// strings. The flag is needed beside parts.opaque because "http:" is opaque with an empty opaque
// text.
struct Split {
  Parts parts;
  std::string_view u;  // the text before the first "#"
  bool opaque = false;
};

// The structural split of a URL text; never fails.
Split split(std::string_view text) {
  Split s;
  Parts& p = s.parts;
  // The fragment is cut off first, so a "?" behind "#" belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  auto hash = text.find('#');
  s.u = text.substr(0, hash);
  if (hash != std::string_view::npos) p.fragment = std::string(text.substr(hash + 1));

  std::string_view rest = s.u;
  // The scan stops at the first character a scheme cannot hold, and only a ":" there makes a
  // scheme. "a/b:c" stops at "/" and has none; "1a:b" has none because it starts with a digit.
  if (!rest.empty() && is_alpha(rest[0])) {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (is_alnum(c) || c == '+' || c == '-' || c == '.') continue;
      if (c == ':') {
        p.scheme = std::string(rest.substr(0, i));
        rest = rest.substr(i + 1);
      }
      break;
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!p.scheme.empty() && !rest.starts_with('/')) {
    p.opaque = std::string(rest);
    s.opaque = true;
    return s;
  }
  if (rest.starts_with("//") && (!p.scheme.empty() || !rest.starts_with("///"))) {
    p.has_authority = true;
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    if (slash != std::string_view::npos) {
      p.path = std::string(authority.substr(slash));
      authority = authority.substr(0, slash);
    }
    // The last "@" divides, so "u@v@h" has the user information "u@v". "@h" sets it to an empty
    // string, which to_string writes back, unlike an unset one.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      p.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    p.host = std::string(authority);
  } else {
    p.path = std::string(rest);
  }
  return s;
}

// Escapes what a path may not hold as it is; well-formed escapes stay.
void append_path_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (escape_at(s, i)) {
        out.append(s.substr(i, 3));
        i += 2;
      } else {
        // A "%" that starts no escape is made literal: "50%" becomes "50%25", while "a%2Fb" is
        // kept.
        append_hex_escape(out, '%');
      }
    } else if (is_alnum(c) || one_of(c, "-._~!$&'()*+,;=:@[]/")) {
      out += c;
    } else {
      append_hex_escape(out, static_cast<unsigned char>(c));
    }
  }
}

}  // namespace

// The first failing check decides the error. Opaque text and the query are tested for control
// bytes only.
Result<Parts> parse(std::string_view text) {
  Split s = split(text);
  const Parts& p = s.parts;
  auto fail_u = [&](std::string_view reason) {
    return fail(format("parse %q: %s", {s.u, reason}));
  };

  for (char c : s.u) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return fail_u("invalid control character in URL");
  }
  if (s.u.starts_with(':')) return fail_u("missing protocol scheme");
  if (!s.opaque) {
    // A path such as "1a:b/c" is refused because its first segment could be taken for a scheme;
    // "./1a:b" passes.
    if (p.scheme.empty() && !p.has_authority && !p.path.starts_with('/')) {
      std::string_view first = p.path;
      first = first.substr(0, first.find('/'));
      if (first.find(':') != std::string_view::npos)
        return fail_u("first path segment in URL cannot contain colon");
    }
    if (p.has_authority) {
      if (auto r = check_host(p.host)) return fail_u(*r);
      if (p.userinfo) {
        if (!valid_userinfo(*p.userinfo)) return fail_u("invalid userinfo");
        if (auto r = bad_escape(*p.userinfo)) return fail_u(*r);
      }
    }
    if (auto r = bad_escape(p.path)) return fail_u(*r);
  }
  if (p.fragment) {
    if (auto r = bad_escape(*p.fragment)) return fail(format("parse %q: %s", {text, *r}));
  }
  return p;
}

// A non-empty opaque text takes precedence, and authority and path are then not written.
std::string to_string(const Parts& p) {
  std::string out;
  if (!p.scheme.empty()) {
    out += p.scheme;
    out += ':';
  }
  if (!p.opaque.empty()) {
    out += p.opaque;
  } else {
    if (p.has_authority) {
      out += "//";
      if (p.userinfo) {
        out += *p.userinfo;
        out += '@';
      }
      out += p.host;
      // Keeps a relative path from running into the host: "h" and "a" give "h/a".
      if (!p.path.empty() && p.path[0] != '/') out += '/';
    } else if (!p.scheme.empty() && p.path.starts_with("//")) {
      out += "//";  // an empty authority keeps the path from reading as one
    }
    out += p.path;
  }
  if (p.query) {
    out += '?';
    out += *p.query;
  }
  if (p.fragment) {
    out += '#';
    out += *p.fragment;
  }
  return out;
}

std::string redact(std::string_view text) {
  // Without an "@" there is no user information, and so no password: the
  // common case, written on every fetch, needs no parse.
  if (text.find('@') == std::string_view::npos) return std::string(text);
  auto p = parse(text);
  if (!p || !p->userinfo) return std::string(text);
  // The first colon ends the user name, so "bot:x:y" becomes "bot:***".
  auto colon = p->userinfo->find(':');
  if (colon == std::string::npos) return std::string(text);
  p->userinfo->replace(colon + 1, std::string::npos, "***");
  return to_string(*p);
}

// Expects decoded text: "%" is encoded too, so "a%2Fb" would become "a%252Fb". A "/" becomes "%2F"
// and cannot split the segment.
std::string escape_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (is_alnum(c) || one_of(c, "-._~$&+:=@"))
      out += c;
    else
      append_hex_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

std::string escape_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (is_alnum(c) || one_of(c, "-._~$&+,/:;=@"))
      out += c;
    else
      append_hex_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

// Decodes in one pass and does not look at its own output again: "%2541" gives "%41", not "A".
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (escape_at(s, i)) {
      out += static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Accepts the same characters as append_path_escaped leaves alone, so that function's output
// passes here.
bool is_valid_escaped_path(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!escape_at(s, i)) return false;
      i += 2;
    } else if (!is_alnum(c) && !one_of(c, "-._~!$&'()*+,;=:@[]/")) {
      return false;
    }
  }
  return true;
}

// Keeps the segments as a stack that ".." pops. For "../../a/../b" the first two stay and raise
// kept_up to 2, "a" is pushed and popped, and the result is "../../b".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> segs;
  std::size_t kept_up = 0;  // leading ".." of a relative path, which stay
  std::size_t pos = 0;
  // After the last segment pos is size + 1, which ends the loop. A trailing "/" gives one more
  // turn with an empty segment, which is dropped.
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segs.size() > kept_up) {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
        ++kept_up;
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string join_path(std::string_view base, std::initializer_list<std::string_view> elems) {
  auto parsed = parse(base);
  if (!parsed) return "";
  Parts p = std::move(*parsed);

  std::string first;
  append_path_escaped(first, p.path);
  // A relative base (such as "docs/") gives a relative result; an empty one
  // counts as the root.
  const bool relative = !first.empty() && first[0] != '/';
  // The added "/" makes clean treat the path as rooted, so ".." cannot climb above its start:
  // "docs/" with "../../x" gives "/x", and then "x" once the slash is removed.
  std::string joined = relative ? "/" + first : first;
  for (auto e : elems) {
    joined += '/';
    append_path_escaped(joined, e);
  }
  std::string cleaned = clean(joined);
  if (relative) cleaned.erase(0, 1);
  // clean drops a trailing "/", so it is restored when the last element had one, or the base path
  // if there are no elements. This view may point into p.path and must be used before that is
  // reassigned.
  std::string_view last = elems.size() > 0 ? *(elems.end() - 1) : std::string_view(p.path);
  if (last.ends_with('/') && !cleaned.ends_with('/')) cleaned += '/';

  // to_string would otherwise write the opaque text and leave out the joined path.
  p.opaque.clear();
  p.path = std::move(cleaned);
  return to_string(p);
}

}  // namespace fd::url
