// Routing, path cleaning and the fallback redirect. The whole routed
// fallback redirect is meant to stay under a microsecond of CPU.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/http/router.hpp"

namespace {

using namespace fd::http;
namespace asio = boost::asio;

constexpr const char* kFallback = "https://docs.example.org/start";

Router service_router() {
  Router router;
  (void)router.handle("/", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await redirect(w, r, kFallback, 307);
  });
  (void)router.handle("/{user}/{repo}/", [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
  return router;
}

Request request(std::string raw_path, std::string path) {
  Request r;
  r.method = "GET";
  r.target = raw_path;
  r.raw_path = std::move(raw_path);
  r.path = std::move(path);
  return r;
}

// A path built to make cleaning work: dot segments, runs of slashes and
// encoded dots that cleaning must leave alone.
std::string hostile_path() {
  std::string p;
  for (int i = 0; i < 64; ++i) p += "/a/./b/..//%2E%2E/";
  return p;
}

class NullWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void write_header(int status) override { benchmark::DoNotOptimize(status); }
  asio::awaitable<fd::Result<void>> write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    co_return fd::Result<void>{};
  }
  void reset() { header_.clear(); }

 private:
  Header header_;
};

void BM_RouteTypical(benchmark::State& state) {
  const Router router = service_router();
  Request r = request("/alice/manual/guide/intro.html", "/alice/manual/guide/intro.html");
  for (auto _ : state) {
    auto d = router.route(r);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RouteTypical);

void BM_RouteHostile(benchmark::State& state) {
  const Router router = service_router();
  const std::string p = hostile_path();
  Request r = request(p, p);
  for (auto _ : state) {
    auto d = router.route(r);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RouteHostile);

void BM_CleanTypical(benchmark::State& state) {
  const std::string p = "/alice/manual/guide/intro.html";
  for (auto _ : state) benchmark::DoNotOptimize(clean_request_path(p));
}
BENCHMARK(BM_CleanTypical);

void BM_CleanHostile(benchmark::State& state) {
  const std::string p = hostile_path();
  for (auto _ : state) benchmark::DoNotOptimize(clean_request_path(p));
}
BENCHMARK(BM_CleanHostile);

// GET / through serve(): routing, the root handler and the redirect routine,
// into a writer that drops everything. The event loop's own cost of running
// one coroutine is part of the figure.
void BM_FallbackRedirect(benchmark::State& state) {
  const Router router = service_router();
  NullWriter w;
  asio::io_context io;
  Request r = request("/", "/");
  for (auto _ : state) {
    w.reset();
    asio::co_spawn(io, router.serve(w, r), asio::detached);
    io.run();
    io.restart();
  }
}
BENCHMARK(BM_FallbackRedirect);

}  // namespace
