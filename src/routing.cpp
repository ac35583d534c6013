#include "routing.hpp"

#include "config.hpp"
#include "logging.hpp"
#include "serving.hpp"

namespace forgedocs {

Handler makeredirect() {
  return [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await fd::http::redirect(w, r, REDIRECT_URL, 307);
  };
}

void routes(Server& sv, const Handler& redirect) {
  auto root = [redirect](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await redirect(w, r); };
  // Both patterns are valid and distinct, so registering them cannot fail.
  if (auto ok = sv.handle("/", root); !ok) log::fatal(ok.error().text);
  if (auto ok = sv.handle("/{user}/{repo}/", servefile(sv, redirect)); !ok) log::fatal(ok.error().text);
}

}  // namespace forgedocs
