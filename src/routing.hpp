#pragma once
// The router type with its two routes and the fallback redirect.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace forgedocs {

namespace asio = boost::asio;
using fd::http::Handler;
using fd::http::Request;
using fd::http::ResponseWriter;

struct Server {
  fd::http::Router mux;  // the pattern router, held by value

  // The router's own operation, available on the server itself.
  fd::Result<void> handle(std::string_view pattern, Handler handler) { return mux.handle(pattern, std::move(handler)); }

  // The entry point for every request: hands it, unchanged, to the router.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) { return mux.serve(w, r); }

  // Fetches one file of one repository from the forge.
  asio::awaitable<fd::Result<std::string>> getfile(std::string user, std::string repo, std::string path) const;
};

// The fallback redirect: status 307 to REDIRECT_URL, read anew on every call.
Handler makeredirect();

// Registers "/" with the root handler, then "/{user}/{repo}/" with servefile.
void routes(Server& sv, const Handler& redirect);

}  // namespace forgedocs
