#include "serving.hpp"

#include "logging.hpp"
#include "platform/mimetypes.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace forgedocs {

namespace {

bool refused(std::string_view v) { return v.empty() || v == "." || v == ".."; }

// Set once at start-up when types come from file names; read-only after.
const fd::MimeTypes* types = nullptr;

}  // namespace

void typebyextension(const std::string& system_list) {
  static fd::MimeTypes table;
  table.load(system_list);
  types = &table;
}

std::string filepath(std::string_view matched_path) {
  // Drop "/{user}/{repo}": the leading "/", two segments and the "/" between.
  std::string_view rest = matched_path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (int i = 0; i < 2; ++i) {
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(i == 0 ? slash + 1 : slash);
  }
  std::string decoded = fd::url::unescape(rest);
  std::string_view p = fd::trim(decoded);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return "docs/index.html";
  return std::string(p);
}

Handler servefile(const Server& sv, Handler redirect) {
  return [&sv, redirect = std::move(redirect)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string user(fd::trim(r.path_value("user")));
    std::string repo(fd::trim(r.path_value("repo")));
    if (refused(user) || refused(repo)) {
      co_await redirect(w, r);
      co_return;
    }
    std::string path = filepath(r.matched_path);
    if (path == "." || path == "..") {
      co_await redirect(w, r);
      co_return;
    }

    // Owner and repository go into the line as they are, except that control
    // bytes are escaped, so that a request cannot forge a log line.
    std::string line = "fetching file content ";
    fd::append_escaped_controls(line, user);
    line += ':';
    fd::append_escaped_controls(line, repo);
    line += " - ";
    fd::append_quoted(line, path);
    log::println(line);

    auto content = co_await sv.getfile(user, repo, path);
    if (!content) {
      log::println(content.error().text);
      co_await redirect(w, r);
      co_return;
    }
    if (types) {
      if (auto type = types->lookup(path); !type.empty()) w.header().set("Content-Type", std::string(type));
    }
    if (auto ok = co_await w.write(*content); !ok) log::println(ok.error().text);
  };
}

}  // namespace forgedocs
