#pragma once
// A lean HTTP/1.1 transport for plain-http exchanges, on the calling thread's
// Asio loop. libcurl's general machinery (its timers, a liveness poll() per
// reused connection, option setup per transfer) costs far more than a small
// GET to a nearby forge needs, so GET and HEAD of an http:// URL, with no
// HTTP proxy configured, go through this instead; https, proxies and all
// other requests stay with libcurl (Loop).
//
// One Plain lives in each io_context, as an Asio service, with its own
// keep-alive pool: idle connections per host and port, reused newest first,
// at most Config::max_idle_per_loop of them per loop, each closed once it
// has been idle for the idle timeout. A connection that is busy belongs to
// the exchange using it and to nothing else; one that is idle belongs to the
// pool. Waiting for and reading the answer has no time limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/client_env.hpp"
#include "platform/http/client_loop.hpp"

namespace fd::http::detail {

class Plain {
 public:
  Plain(asio::io_context& io, Config cfg);
  ~Plain();
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  // The Plain of the io_context (made at the first call). A loop must be run
  // by one thread at a time.
  static Plain& of(asio::io_context& io);

  // True when this transport performs `spec`: a GET or HEAD of an http:// URL
  // without user information that it can send as written, while no proxy is
  // configured for http URLs.
  static bool handles(const TransferSpec& spec);

  const Config& config() const { return cfg_; }

  // Performs one exchange; completes on the caller's executor. A request
  // that went out on a pooled connection which failed before any byte of the
  // answer came back (the forge closed it while idle) is sent once more on a
  // new connection.
  asio::awaitable<TransferOutcome> perform(TransferSpec spec);

  // Idle connections in the pool.
  std::size_t idle() const { return idle_.size(); }

  // Closes the pooled connections; afterwards no connection is kept. Called
  // when the io_context shuts down.
  void shutdown();

 private:
  struct Conn;
  struct Target;
  using ConnPtr = std::shared_ptr<Conn>;

  ConnPtr take(const Target& t);
  void give(ConnPtr c);
  void expire(std::chrono::steady_clock::time_point now);
  void arm_sweep();
  asio::awaitable<ConnPtr> dial(const Target& t, TransferOutcome& out);

  asio::io_context& io_;
  Config cfg_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer sweep_;
  bool sweep_armed_ = false;
  bool shut_ = false;
  std::vector<ConnPtr> idle_;  // oldest first
};

}  // namespace fd::http::detail
