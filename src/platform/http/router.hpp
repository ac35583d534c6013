#pragma once
// A pattern router for paths of segments: literal segments, "{name}"
// wildcards taking one whole segment, and a trailing "/" (or "{name...}")
// taking the rest of the path. It cleans request paths and answers with
// permanent redirects to their canonical form, and it carries the redirect
// routine that writes every redirect response.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/server.hpp"

namespace fd::http {

class Router {
 public:
  // Registers a pattern. Fails for an invalid pattern or one that is
  // already registered.
  Result<void> handle(std::string_view pattern, Handler handler);

  // Answers one request: "*" targets, canonical-path redirects, or the
  // chosen handler.
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

  // What serve() decides, without writing anything. For kind == Route the
  // request's pattern, matched_path and values are filled in.
  struct Decision {
    enum class Kind { Route, Redirect, BadStar, NotFound } kind = Kind::NotFound;
    int route = -1;        // index in registration order
    std::string location;  // for Redirect
  };
  Decision route(Request& r) const;

 private:
  struct Segment {
    enum class Kind { Literal, Wildcard, Rest } kind;
    std::string text;  // literal text (decoded) or wildcard name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };
  std::vector<Route> routes_;

  const Route* match(std::string_view escaped_path, std::vector<std::pair<std::string, std::string>>* values) const;
  static bool exact(const Route& route, std::string_view path);
};

// The redirect routine: resolves a relative target against the request path,
// sets "Location" (bytes of 0x80 and above and control bytes as lower-case
// "%hh"), sets "Content-Type" for GET and HEAD and writes the link body for
// GET when the response had no Content-Type, then the status.
asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

// Pieces of the redirect routine, exposed for tests.
std::string resolve_redirect_target(std::string_view target, std::string_view request_path);
std::string location_escape(std::string_view target);
std::string html_escape(std::string_view s);

// The request path in percent-encoded form: as written when it is a valid
// escaped path, otherwise the decoded path encoded afresh.
std::string escaped_path(const Request& r);

// Cleans an escaped request path by the router's rules (a trailing "/" kept).
std::string clean_request_path(std::string_view p);

}  // namespace fd::http
