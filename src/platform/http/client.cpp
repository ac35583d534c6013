#include "platform/http/client.hpp"
#include "platform/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string_view>

#include "platform/http/client_loop.hpp"
#include "platform/http/client_plain.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace fd::http {

namespace {

// Whether exchanges that detail::Plain can perform (plain http, no proxy)
// go through it rather than libcurl: it costs a small fraction of libcurl's
// work per fetch. libcurl keeps https, proxies and everything else.
constexpr bool kPlainTransport = true;


std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

const std::string* find_header(const detail::HeaderList& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (iequals(n, name)) return &v;
  return nullptr;
}

// "GET" is written "Get", as the operation of the error.
std::string operation(std::string_view method) {
  std::string op = lowered(method.empty() ? std::string_view("GET") : method);
  op[0] = ascii_upper(op[0]);
  return op;
}

Error url_error(std::string_view method, std::string_view url, std::string_view cause) {
  std::string text = operation(method);
  text += ' ';
  append_quoted(text, url::redact(url));
  text += ": ";
  text += cause;
  return Error{std::move(text)};
}

// The scheme before the first ":", lower-cased; empty when the text does
// not start with one.
std::string scheme_of(std::string_view u) {
  std::size_t i = 0;
  while (i < u.size()) {
    char c = u[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return i == 0 ? std::string() : lowered(u.substr(0, i));
    if (!alpha && !(i > 0 && other)) return {};
    ++i;
  }
  return {};
}

std::string unsupported_scheme(std::string_view scheme) {
  return "unsupported protocol scheme " + quote(scheme);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
  std::string out = s;
  curl_free(s);
  return out;
}

// The host name without brackets or port, lower-cased.
std::string host_name(CURLU* u) {
  std::string h = lowered(url_part(u, CURLUPART_HOST));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// True when `sub` is `parent` or a subdomain of it. A name holding ":" or
// "%" is an IPv6 address (perhaps with a zone) and never a subdomain.
bool domain_or_subdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The io_context a coroutine runs on (directly or through a strand).
asio::io_context* io_of(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return &s->get_inner_executor().context();
  return nullptr;
}

// A token: visible ASCII other than separators.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> fetch(ClientRequest req) {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = io_of(ex);
  if (!io) co_return std::unexpected(url_error(method, req.url, "fetch needs an io_context"));
  detail::Loop& loop = detail::Loop::of(*io);
  const int max_requests = std::max(1, loop.config().settings.max_requests);

  std::string url = req.url;
  std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https")
    co_return std::unexpected(url_error(method, url, unsupported_scheme(scheme)));
  UrlHandle u(curl_url());
  if (!u) co_return std::unexpected(url_error(method, url, "out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME))
    co_return std::unexpected(url_error(method, url, curl_url_strerror(rc)));
  const std::string first_host = host_name(u.get());

  // A header that would break the request apart is refused; its value (a
  // token, perhaps) is never shown.
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name))
      co_return std::unexpected(url_error(method, url, "invalid header field name " + quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_return std::unexpected(url_error(method, url, "invalid header field value for " + quote(name)));
  }

  // The client asks for gzip (and decodes it) only when the caller did not
  // choose an encoding or a range itself.
  bool want_gzip = true;
  for (const auto& [name, value] : req.headers)
    if (iequals(name, "Accept-Encoding") || iequals(name, "Range")) want_gzip = false;

  bool send_auth = true;
  std::string hop_method = method;
  for (int n = 1;; ++n) {
    detail::TransferSpec spec;
    spec.method = hop_method;
    spec.url = url;
    spec.https = scheme == "https";
    spec.want_gzip = want_gzip;
    for (const auto& h : req.headers)
      if (send_auth || !iequals(h.first, "Authorization")) spec.headers.push_back(h);

    // Plain-http GETs without a proxy take the lean transport; libcurl
    // performs everything else.
    detail::TransferOutcome out;
    if (kPlainTransport && detail::Plain::handles(spec))
      out = co_await detail::Plain::of(*io).perform(std::move(spec));
    else
      out = co_await loop.perform(std::move(spec));
    if (out.code != CURLE_OK) co_return std::unexpected(url_error(method, url, out.cause));

    const std::string* location = is_redirect(out.status) ? find_header(out.headers, "Location") : nullptr;
    if (location && !location->empty()) {
      if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location->c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE))
        co_return std::unexpected(url_error(
            method, url,
            "failed to parse Location header " + quote(*location) + ": " + curl_url_strerror(rc)));
      if (n >= max_requests)
        co_return std::unexpected(url_error(
            method, *location, "stopped after " + std::to_string(max_requests) + " redirects"));
      url = url_part(u.get(), CURLUPART_URL);
      scheme = lowered(url_part(u.get(), CURLUPART_SCHEME));
      if (scheme != "http" && scheme != "https")
        co_return std::unexpected(url_error(method, url, unsupported_scheme(scheme)));
      // Once a hop leaves the first host and its subdomains, the credentials
      // stay behind for the rest of the chain.
      if (send_auth && !domain_or_subdomain(host_name(u.get()), first_host)) send_auth = false;
      hop_method = "GET";
      continue;
    }

    ClientResponse res;
    res.status = out.status;
    res.headers = std::move(out.headers);
    res.body = std::move(out.body);
    res.url = std::move(url);
    if (want_gzip) {
      const std::string* enc = find_header(res.headers, "Content-Encoding");
      if (enc && iequals(*enc, "gzip")) {
        // The body is decoded; its encoding and length no longer apply.
        std::erase_if(res.headers, [](const auto& h) {
          return iequals(h.first, "Content-Encoding") || iequals(h.first, "Content-Length");
        });
      }
    }
    co_return res;
  }
}

}  // namespace fd::http
