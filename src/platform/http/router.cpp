#include "platform/http/router.hpp"
#include "platform/ascii.hpp"

#include <algorithm>
#include <utility>

#include "platform/url.hpp"

namespace fd::http {

namespace {

bool has_bad_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return true;
    i += 2;
  }
  return false;
}

// Compares a percent-encoded segment with decoded text without building the
// decoded form.
bool decoded_equals(std::string_view encoded, std::string_view text) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i, ++j) {
    if (j >= text.size()) return false;
    char c = encoded[i];
    if (c == '%' && i + 2 < encoded.size() && is_hex(encoded[i + 1]) && is_hex(encoded[i + 2])) {
      c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    }
    if (c != text[j]) return false;
  }
  return j == text.size();
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string pattern_error(std::string_view pattern, std::string_view reason) {
  std::string s = "invalid pattern \"";
  s += pattern;
  s += "\": ";
  s += reason;
  return s;
}

// Walks the segments of a path that begins with "/": "/a/b/" has the pieces
// "a", "b" and "" (the trailing slash), "/" has the single piece "".
struct Cursor {
  std::string_view path;
  std::size_t pos = 1;  // start of the next piece; past the end when none is left

  bool more() const { return pos <= path.size(); }
  // The next piece, and whether it is the last one.
  std::string_view next(bool& last) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    last = end == path.size();
    pos = end + 1;
    return piece;
  }
  std::string_view rest() const { return path.substr(pos); }
};

// Whether one route takes a path; with `exact`, only when its rest wildcard
// (if any) takes nothing. A route that matches has taken part of the path
// with every one of its segments, so its segment kinds rank it.
template <class Route>
bool match_route(const Route& route, std::string_view path,
                 std::vector<std::pair<std::string, std::string>>* values, bool exact) {
  using Kind = std::decay_t<decltype(route.segments.front().kind)>;
  if (path.empty() || path.front() != '/') return false;
  Cursor c{path};
  for (const auto& seg : route.segments) {
    if (!c.more()) return false;
    if (seg.kind == Kind::Rest) {
      std::string_view rest = c.rest();
      if (exact && !rest.empty()) return false;
      if (values && !seg.text.empty()) values->emplace_back(seg.text, url::unescape(rest));
      return true;
    }
    bool last = false;
    std::string_view piece = c.next(last);
    if (last && piece.empty()) return false;  // a trailing "/" is no segment
    if (seg.kind == Kind::Literal) {
      if (!decoded_equals(piece, seg.text)) return false;
    } else if (values) {
      values->emplace_back(seg.text, url::unescape(piece));
    }
  }
  return !c.more();
}

// Lower ranks first: a literal before a wildcard before a rest wildcard,
// compared from the left.
template <class Segments>
bool more_specific(const Segments& a, const Segments& b) {
  return std::ranges::lexicographical_compare(a, b, [](const auto& x, const auto& y) { return x.kind < y.kind; });
}

}  // namespace

Result<void> Router::handle(std::string_view pattern, Handler handler) {
  if (!handler) return fail(pattern_error(pattern, "no handler"));
  if (pattern.empty() || pattern.front() != '/') return fail(pattern_error(pattern, "must begin with \"/\""));

  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);

  std::string_view rest = pattern.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    std::string_view piece = last ? rest : rest.substr(0, slash);
    rest = last ? std::string_view{} : rest.substr(slash + 1);

    if (piece.empty()) {
      if (!last) return fail(pattern_error(pattern, "empty segment"));
      route.segments.push_back({Segment::Kind::Rest, std::string()});
      break;
    }
    if (piece.front() == '{') {
      if (piece.size() < 2 || piece.back() != '}')
        return fail(pattern_error(pattern, "bad wildcard segment (must be \"{name}\" or \"{name...}\")"));
      std::string_view name = piece.substr(1, piece.size() - 2);
      Segment::Kind kind = Segment::Kind::Wildcard;
      if (name.ends_with("...")) {
        name.remove_suffix(3);
        kind = Segment::Kind::Rest;
        if (!last) return fail(pattern_error(pattern, "\"{" + std::string(name) + "...}\" must be the last segment"));
      }
      if (!is_name(name)) return fail(pattern_error(pattern, "bad wildcard name \"" + std::string(name) + "\""));
      for (const auto& seg : route.segments)
        if (seg.kind != Segment::Kind::Literal && seg.text == name)
          return fail(pattern_error(pattern, "duplicate wildcard name \"" + std::string(name) + "\""));
      route.segments.push_back({kind, std::string(name)});
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos)
        return fail(pattern_error(pattern, "bad wildcard segment (must be \"{name}\" or \"{name...}\")"));
      if (has_bad_escape(piece)) return fail(pattern_error(pattern, "invalid escape in segment"));
      route.segments.push_back({Segment::Kind::Literal, url::unescape(piece)});
    }
    if (last) break;
  }

  // Two patterns with the same segments (wildcard names aside) match the
  // same paths and neither is more specific.
  for (const auto& other : routes_) {
    const bool same = std::ranges::equal(other.segments, route.segments, [](const Segment& a, const Segment& b) {
      return a.kind == b.kind && (a.kind != Segment::Kind::Literal || a.text == b.text);
    });
    if (same) return fail("pattern \"" + route.pattern + "\" conflicts with pattern \"" + other.pattern + "\"");
  }
  routes_.push_back(std::move(route));
  return {};
}

const Router::Route* Router::match(std::string_view escaped_path,
                                   std::vector<std::pair<std::string, std::string>>* values) const {
  // Of all routes matching the path, the one whose segments are more specific
  // from the left wins: a literal before a wildcard before a rest wildcard.
  // Two matching routes never rank equal: equal kinds mean equal patterns.
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (best && !more_specific(route.segments, best->segments)) continue;
    if (match_route(route, escaped_path, nullptr, false)) best = &route;
  }
  if (best && values) {
    values->clear();
    match_route(*best, escaped_path, values, false);
  }
  return best;
}

bool Router::exact(const Route& route, std::string_view path) {
  return match_route(route, path, nullptr, true);
}

Router::Decision Router::route(Request& r) const {
  Decision d;
  if (r.target == "*") {
    d.kind = Decision::Kind::BadStar;
    return d;
  }
  // CONNECT paths are matched as sent, never cleaned.
  const bool connect = r.method == "CONNECT";
  std::string path = escaped_path(r);
  bool cleaned = false;  // whether cleaning changed the path
  if (!connect) {
    std::string c = clean_request_path(path);
    if (c != path) {
      path = std::move(c);
      cleaned = true;
    }
  }

  // A path that names a subtree without its trailing slash is sent to the
  // subtree, when the route it gets now does not take it exactly and the
  // route for the path with the slash takes that exactly. Only a route that
  // ends in a rest wildcard, with one segment per slash, can take it so.
  const Route* here = match(path, nullptr);
  if ((path.empty() || path.back() != '/') && !(here && exact(*here, path))) {
    const auto slashes = static_cast<std::size_t>(std::ranges::count(path, '/')) + 1;
    const bool possible = std::ranges::any_of(routes_, [&](const Route& rt) {
      return rt.segments.size() == slashes && rt.segments.back().kind == Segment::Kind::Rest;
    });
    if (possible) {
      const std::string with_slash = path + "/";
      const Route* there = match(with_slash, nullptr);
      if (there && exact(*there, with_slash)) {
        std::string target = clean_request_path(r.path);
        if (target.back() != '/') target += '/';
        d.kind = Decision::Kind::Redirect;
        d.location = url::escape_path(target);
        if (!r.query.empty()) d.location += "?" + r.query;
        return d;
      }
    }
  }

  if (cleaned) {
    d.kind = Decision::Kind::Redirect;
    d.location = std::move(path);
    if (!r.query.empty()) d.location += "?" + r.query;
    return d;
  }

  if (!here) return d;  // NotFound
  r.values.clear();
  match_route(*here, path, &r.values, false);
  d.kind = Decision::Kind::Route;
  d.route = static_cast<int>(here - routes_.data());
  r.pattern = here->pattern;
  r.matched_path = std::move(path);
  return d;
}

asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  Decision d = route(r);
  switch (d.kind) {
    case Decision::Kind::Route:
      co_await routes_[d.route].handler(w, r);
      break;
    case Decision::Kind::Redirect:
      co_await redirect(w, r, d.location, 301);
      break;
    case Decision::Kind::BadStar:
      if (r.version >= 11) w.header().set("Connection", "close");
      w.write_header(400);
      break;
    case Decision::Kind::NotFound:
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.header().set("X-Content-Type-Options", "nosniff");
      w.write_header(404);
      (void)co_await w.write("404 page not found\n");
      break;
  }
}

std::string escaped_path(const Request& r) {
  if (url::is_valid_escaped_path(r.raw_path)) return r.raw_path;
  return url::escape_path(r.path);
}

namespace {

// True when cleaning would leave `p` (rooted) unchanged.
bool already_clean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;  // a run of "/"
    start = end + 1;
  }
  return true;
}

// Cleans runs of "/", "." and ".." of a path, keeping a trailing "/".
std::string clean_keep_slash(std::string_view p) {
  std::string out = url::clean(p);
  if (p.ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace

std::string clean_request_path(std::string_view p) {
  if (already_clean(p)) return std::string(p);
  if (p.empty()) return "/";
  if (p.front() != '/') return clean_keep_slash("/" + std::string(p));
  return clean_keep_slash(p);
}

std::string resolve_redirect_target(std::string_view target, std::string_view request_path) {
  auto parts = url::parse(target);
  if (!parts || !parts->scheme.empty() || !parts->host.empty()) return std::string(target);

  std::string t;
  if (target.empty() || target.front() != '/') {
    if (request_path.empty()) {
      t = "/";
    } else {
      const std::size_t slash = request_path.rfind('/');
      if (slash != std::string_view::npos) t = request_path.substr(0, slash + 1);
    }
  }
  t += target;

  std::string query;
  if (const std::size_t q = t.find('?'); q != std::string::npos) {
    query = t.substr(q);
    t.resize(q);
  }
  std::string out = t.empty() ? std::string() : clean_keep_slash(t);
  out += query;
  return out;
}

std::string location_escape(std::string_view target) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(target.size());
  for (const char ch : target) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20 || b == 0x7F) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// What a redirect to `target` writes when the target does not depend on the
// request (it has a scheme or a host): kept per thread for the last target,
// so the fallback redirect does not parse and escape the same text on every
// request. The target is compared on every call, so a new one is noticed.
struct Prepared {
  std::string target;
  int status = 0;
  bool absolute = false;
  std::string location;
  std::string body;
};

std::string link_body(std::string_view resolved, int status) {
  std::string body = "<a href=\"";
  body += html_escape(resolved);
  body += "\">";
  body += status_text(status);
  body += "</a>.\n\n";
  return body;
}

const Prepared& prepare(std::string_view target, int status) {
  thread_local Prepared p;
  if (p.status == status && p.target == target) return p;
  p.target.assign(target);
  p.status = status;
  auto parts = url::parse(target);
  p.absolute = parts && (!parts->scheme.empty() || !parts->host.empty());
  if (p.absolute) {
    p.location = location_escape(target);
    p.body = link_body(target, status);
  }
  return p;
}

}  // namespace

asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  const Prepared& p = prepare(target, status);
  std::string location, body;
  if (p.absolute) {
    location = p.location;
    if (r.method == "GET") body = p.body;
  } else {
    const std::string resolved = resolve_redirect_target(target, r.path);
    location = location_escape(resolved);
    body = link_body(resolved, status);
  }
  const bool had_type = w.header().has("Content-Type");
  w.header().set("Location", std::move(location));
  const bool get = r.method == "GET";
  if (!had_type && (get || r.method == "HEAD")) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(status);
  if (!had_type && get) {
    (void)co_await w.write(body);  // nothing to do about a failed write
  }
}

}  // namespace fd::http
