// forgedocs: publishes documentation straight out of Git repositories on a
// forge. Configuration comes from four environment variables; see README.
#include "config.hpp"
#include "logging.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/sniff.hpp"
#include "routing.hpp"
#include "serving.hpp"

#include <malloc.h>

#include <csignal>

int main() {
  using namespace forgedocs;
  // A reader of standard error that went away must not end the service: a
  // failed log write is ignored like any other. Sockets never raise it.
  std::signal(SIGPIPE, SIG_IGN);
  // Forge answers of large files get their own mappings, returned to the
  // system as soon as the request ends, instead of growing the heap for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  if (auto ok = loadconfig(); !ok) log::fatal(ok.error().text);

  if (CONTENT_TYPES == "extension") typebyextension();

  auto redirect = makeredirect();
  static Server sv;
  routes(sv, redirect);

  std::string addr = ":" + PORT;
  log::printf("Listening at %s", {addr});

  fd::http::ServerOptions opts;
  opts.addr = addr;
  opts.handler = [](fd::http::ResponseWriter& w, fd::http::Request& r) { return sv.ServeHTTP(w, r); };
  opts.log = [](std::string_view note) { log::println(note); };
  opts.sniff = fd::sniff_content_type;
  auto server = fd::http::Server::listen(std::move(opts));
  if (!server) log::fatal(server.error().text);
  fd::http::configure_client(fd::http::ClientSettings{}, static_cast<unsigned>((*server)->threads()));
  log::fatal((*server)->serve().text);
}
