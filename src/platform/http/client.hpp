#pragma once
// An asynchronous HTTP client on libcurl's multi-socket interface, driven by
// the calling thread's Asio event loop. Each loop thread has its own multi
// handle and so its own pool of connections; no call blocks the loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace fd::http {

namespace asio = boost::asio;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;                                          // decompressed
  std::string url;                                           // of the final answer
};

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::seconds keepalive{30};
  std::chrono::seconds idle_timeout{90};
  long max_idle_total = 100;  // shared out over the loop threads
  int max_requests = 10;      // per fetch, redirects included
  std::string user_agent = "forgedocs/" FORGEDOCS_VERSION;
};

// Process-wide settings; set before the first fetch (optional).
void configure_client(const ClientSettings& settings, unsigned loop_threads);

// Performs `req` (following redirects as a browser-facing client would: 301,
// 302, 303, 307, 308 with "Location", again as GET without a body; the
// "Authorization" header dropped once a hop leaves the first host and its
// subdomains). Must be awaited on a thread that runs an io_context. Errors
// read: Get "URL": cause (the URL in %q form, a password as "***").
// Pass a named ClientRequest: GCC 12 miscompiles a braced temporary given as
// an argument inside a co_await expression (`co_await fetch({...})`).
asio::awaitable<Result<ClientResponse>> fetch(ClientRequest req);

}  // namespace fd::http
