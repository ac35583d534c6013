#pragma once
// The bridge between libcurl's multi-socket interface and one Asio event
// loop: curl tells which sockets to watch and when to wake it; the loop
// watches them with stream_descriptors and a steady_timer and hands readiness
// back to curl_multi_socket_action. One Loop lives in each io_context that
// performs fetches, as an Asio service, so its connections are pooled for
// that loop and it is torn down with the io_context.
#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/client_env.hpp"

namespace fd::http::detail {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request/answer exchange, without redirects.
struct TransferSpec {
  std::string method;
  std::string url;
  bool https = false;
  HeaderList headers;      // sent as given
  bool want_gzip = false;  // ask for gzip and decode it
};

struct TransferOutcome {
  CURLcode code = CURLE_OK;
  std::string cause;  // set when code is not CURLE_OK
  int status = 0;
  HeaderList headers;  // of the last answer
  std::string body;
};

class Loop {
 public:
  Loop(asio::io_context& io, Config cfg);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The Loop of the io_context (made at the first call). A loop must be run
  // by one thread at a time.
  static Loop& of(asio::io_context& io);

  const Config& config() const { return cfg_; }

  // Performs one exchange; completes on this loop.
  asio::awaitable<TransferOutcome> perform(TransferSpec spec);

  // Drops every transfer in flight (destroying the waiting handlers) and
  // closes all connections; after this the Loop does nothing.
  void shutdown();

 private:
  struct Sock;
  struct Transfer;
  // The waiting caller's completion handler, type-erased. Destroying it
  // without completing destroys the waiting coroutine.
  struct Completion {
    virtual ~Completion() = default;
    // Queues the handler to run with `o` on the loop.
    virtual void post(TransferOutcome o) = 0;
  };
  template <class Handler>
  struct CompletionFor;

  void start(TransferSpec spec, std::unique_ptr<Completion> done);
  void finish(Transfer* t, CURLcode code);
  void act(curl_socket_t fd, int bits);
  void drain_done();
  void arm(const std::shared_ptr<Sock>& s);
  void cancel_waits(Sock& s);
  void on_tls_start(Transfer* t);
  void on_tls_deadline(std::uint64_t id);
  CURL* take_easy();
  void give_easy(CURL* e);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close(void* userp, curl_socket_t fd);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* userp);
  static int on_prereq(void* userp, char*, char*, int, int);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp);

  asio::io_context& io_;
  Config cfg_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::uint64_t next_id_ = 0;
  std::vector<CURL*> idle_easies_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace fd::http::detail
