// localforge: a small stand-in for a forge. It serves the folders under a
// root directory as repositories through the forge's contents endpoint,
// ROOT/{owner}/{repo}/{path} being file {path} of repository {repo} of
// {owner}, so that forgedocs can be tried, and documentation previewed,
// without a real forge.
//
// Environment:
//   LOCALFORGE_ROOT   the root directory (default: the current directory)
//   LOCALFORGE_PORT   the TCP port on 127.0.0.1 (default 3000; 0 picks one)
//   LOCALFORGE_TOKEN  when set, every request needs "Authorization: token <it>"
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "localforge/forge.hpp"
#include "platform/http/server.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace {

fd::Logger& logger() {
  static fd::Logger instance(STDERR_FILENO);
  return instance;
}

[[noreturn]] void fatal(std::string_view message) {
  logger().line(message);
  std::_Exit(1);
}

std::string env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string_view t = v ? fd::trim(v) : std::string_view();
  return std::string(t.empty() ? fallback : t);
}

bool valid_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return std::stoul(std::string(s)) <= 65535;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);

  const std::string root_text = env("LOCALFORGE_ROOT", ".");
  auto tree = localforge::Tree::open(root_text);
  if (!tree) fatal(fd::format("invalid LOCALFORGE_ROOT %q: %s", {root_text, tree.error()}));
  const std::string port = env("LOCALFORGE_PORT", "3000");
  if (!valid_port(port)) fatal(fd::format("invalid LOCALFORGE_PORT %q", {port}));
  static localforge::Settings settings;
  settings.token = env("LOCALFORGE_TOKEN", "");
  static const localforge::Tree served = std::move(*tree);

  fd::http::ServerOptions opts;
  opts.addr = "127.0.0.1:" + port;
  opts.log = [](std::string_view note) { logger().line(note); };
  opts.handler = [](fd::http::ResponseWriter& w, fd::http::Request& r) -> fd::http::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    localforge::Answer a =
        localforge::handle(served, settings, r.method, r.raw_path, r.header("Authorization"));
    for (auto& [name, value] : a.headers) w.header().set(name, std::move(value));
    w.write_header(a.status);
    if (!a.body.empty()) co_await w.write(a.body);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    logger().line(fd::format("%s %s %q %d %d %v", {r.remote, r.method, r.target, a.status, a.body.size(), took}));
  };
  auto server = fd::http::Server::listen(std::move(opts));
  if (!server) fatal(server.error().text);

  logger().line(fd::format("localforge serving %q at http://127.0.0.1:%d%s",
                           {served.root(), (*server)->port(),
                            settings.token.empty() ? "" : " (token required)"}));
  fatal((*server)->serve().text);
}
