#include "platform/http/client_loop.hpp"
#include "platform/ascii.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

namespace fd::http::detail {

namespace {

constexpr int kIn = 1;
constexpr int kOut = 2;

// A hint only: a Content-Length larger than this is not reserved up front.
constexpr std::size_t kMaxReserve = 64u << 20;

// Keeps a few easy handles for reuse; their connections live in the multi.
constexpr std::size_t kMaxIdleEasies = 64;


std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The io_context's Loop, created on first use and shut down with it.
class ClientService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ClientService(asio::io_context& io)
      : asio::execution_context::service(io), loop_(io, config()) {}

  Loop& loop() { return loop_; }

 private:
  void shutdown() override { loop_.shutdown(); }

  Loop loop_;
};

}  // namespace

// A socket curl uses, watched through a stream_descriptor. `gen` changes
// whenever outstanding waits are cancelled, so their late handlers are
// recognised and ignored.
struct Loop::Sock {
  Sock(asio::io_context& io, curl_socket_t f, bool own) : sd(io), fd(f), owned(own) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  bool owned;           // opened by on_open; closed by on_close
  bool closed = false;  // released from the descriptor; ignore everything
  bool kick_pending = false;
  int want = 0;         // kIn | kOut, as curl asked
  int pending = 0;      // directions with an outstanding async_wait
  std::uint64_t gen = 0;
};

struct Loop::Transfer {
  Loop* loop = nullptr;
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  bool want_gzip = false;
  bool body_started = false;
  bool head_done = false;  // the blank line that ends the answer's head came
  HeaderList resp_headers;
  std::string body;
  std::string cause;  // our own cause of failure, in place of curl's
  std::optional<asio::steady_timer> tls_timer;
  std::unique_ptr<Completion> done;
};

template <class Handler>
struct Loop::CompletionFor final : Loop::Completion {
  CompletionFor(asio::io_context& io, Handler h) : io(io), handler(std::move(h)) {}
  void post(TransferOutcome o) override {
    // Through the loop, never from inside curl's processing; the handler's
    // own executor (a strand, say) is honoured by post.
    asio::post(io.get_executor(), asio::append(std::move(handler), std::move(o)));
  }
  asio::io_context& io;
  Handler handler;
};

Loop::Loop(asio::io_context& io, Config cfg) : io_(io), cfg_(std::move(cfg)), timer_(io) {
  global_init();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cfg_.max_idle_per_loop);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

Loop::~Loop() { shutdown(); }

Loop& Loop::of(asio::io_context& io) { return asio::use_service<ClientService>(io).loop(); }

void Loop::shutdown() {
  if (!multi_) return;
  work_.reset();
  auto doomed = std::move(active_);
  active_.clear();
  for (auto& [id, t] : doomed) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    t->easy = nullptr;
    t->headers = nullptr;
  }
  doomed.clear();  // destroys the waiting handlers, and with them their coroutines
  for (CURL* e : idle_easies_) curl_easy_cleanup(e);
  idle_easies_.clear();
  curl_multi_cleanup(multi_);  // closes the pooled connections through on_close
  multi_ = nullptr;
  for (auto& [fd, s] : socks_) {
    s->closed = true;
    s->sd.release();
    if (s->owned) ::close(fd);
  }
  socks_.clear();
  timer_.cancel();
}

asio::awaitable<TransferOutcome> Loop::perform(TransferSpec spec) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(TransferOutcome)>(
      [this](auto handler, TransferSpec spec) {
        using H = decltype(handler);
        start(std::move(spec), std::make_unique<CompletionFor<H>>(io_, std::move(handler)));
      },
      asio::use_awaitable, std::move(spec));
}

CURL* Loop::take_easy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* e = idle_easies_.back();
  idle_easies_.pop_back();
  return e;
}

void Loop::give_easy(CURL* e) {
  if (idle_easies_.size() < kMaxIdleEasies) {
    curl_easy_reset(e);
    idle_easies_.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
}

void Loop::start(TransferSpec spec, std::unique_ptr<Completion> done) {
  auto fail_now = [&](std::string cause) {
    TransferOutcome o;
    o.code = CURLE_FAILED_INIT;
    o.cause = std::move(cause);
    done->post(std::move(o));
  };
  if (!multi_) return fail_now("the client is shut down");
  CURL* e = take_easy();
  if (!e) return fail_now("cannot create a transfer");

  auto t = std::make_unique<Transfer>();
  t->loop = this;
  t->id = ++next_id_;
  t->easy = e;
  t->errbuf[0] = '\0';
  t->want_gzip = spec.want_gzip;
  t->done = std::move(done);

  bool has_accept = false;
  for (const auto& [name, value] : spec.headers) {
    if (iequals(name, "Accept")) has_accept = true;
    std::string line = name;
    line += value.empty() ? ";" : ": ";  // "Name;" sends a header with no value
    line += value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  if (!has_accept) t->headers = curl_slist_append(t->headers, "Accept:");  // no "*/*" of curl's

  const auto& s = cfg_.settings;
  const auto& proxy = proxy_config();
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Loop::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Loop::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Loop::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (spec.want_gzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (spec.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (spec.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // the caller follows redirects
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that might multiplex pays only where HTTP/2 can
  // be had (over TLS). On plain HTTP it would queue a fetch behind another
  // one's answer, and behind a forge that never answers, for ever.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, spec.https ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(s.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(s.keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(s.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from our shared store (on_ssl_ctx), not from files that
  // curl would read again for each new connection.
  char* none = nullptr;
  curl_easy_setopt(e, CURLOPT_CAINFO, none);
  curl_easy_setopt(e, CURLOPT_CAPATH, none);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, none);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, none);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Loop::on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Loop::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // Set explicitly either way, so that curl never reads the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, (spec.https ? proxy.https : proxy.http).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  if (CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
    curl_slist_free_all(t->headers);
    give_easy(e);
    done = std::move(t->done);
    return fail_now(curl_multi_strerror(mc));
  }
  if (!work_) work_.emplace(io_.get_executor());
  active_.emplace(t->id, std::move(t));
  // libcurl counts busy connections against its cache size too: the cap on
  // idle ones holds only if every transfer in flight has room besides it.
  // Otherwise each finished transfer closes a connection under load and the
  // next one opens a new one.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cfg_.max_idle_per_loop + static_cast<long>(active_.size()));
}

void Loop::finish(Transfer* t, CURLcode code) {
  TransferOutcome o;
  // An answer that ends inside its head is no answer, though the transport
  // may take what came for one.
  if (code == CURLE_OK && !t->head_done) {
    code = CURLE_RECV_ERROR;
    t->cause = "unexpected EOF";
  }
  o.code = code;
  if (code != CURLE_OK) {
    if (!t->cause.empty()) {
      o.cause = std::move(t->cause);
    } else if (t->errbuf[0]) {
      o.cause = t->errbuf;
      while (!o.cause.empty() && (o.cause.back() == '\n' || o.cause.back() == '\r')) o.cause.pop_back();
    } else {
      o.cause = curl_easy_strerror(code);
    }
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  o.status = static_cast<int>(status);
  o.headers = std::move(t->resp_headers);
  o.body = std::move(t->body);

  curl_multi_remove_handle(multi_, t->easy);
  curl_slist_free_all(t->headers);
  give_easy(t->easy);
  auto done = std::move(t->done);
  active_.erase(t->id);  // t is gone from here on
  if (active_.empty()) work_.reset();
  done->post(std::move(o));
}

void Loop::act(curl_socket_t fd, int bits) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, bits, &running);
  drain_done();
}

void Loop::drain_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    if (t) finish(t, code);
  }
}

// asio's reactor is edge-triggered: readiness that came before a wait was
// started is not reported to it. curl expects to be told while a socket is
// ready, so each time we would start a wait we first look with poll(2) and,
// if the socket is ready already, let curl act at once.
void Loop::arm(const std::shared_ptr<Sock>& s) {
  if (s->closed) return;
  int need = s->want & ~s->pending;
  if (!need) return;
  pollfd p{s->fd, 0, 0};
  if (need & kIn) p.events |= POLLIN;
  if (need & kOut) p.events |= POLLOUT;
  if (::poll(&p, 1, 0) > 0 && p.revents) {
    if (!s->kick_pending) {
      s->kick_pending = true;
      asio::post(io_, [this, s] {
        s->kick_pending = false;
        if (s->closed) return;
        int need = s->want & ~s->pending;
        pollfd p{s->fd, 0, 0};
        if (need & kIn) p.events |= POLLIN;
        if (need & kOut) p.events |= POLLOUT;
        int bits = 0;
        if (need && ::poll(&p, 1, 0) > 0) {
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= need & kIn ? CURL_CSELECT_IN : 0;
          if (p.revents & (POLLOUT | POLLHUP | POLLERR)) bits |= need & kOut ? CURL_CSELECT_OUT : 0;
          if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
        }
        if (bits) act(s->fd, bits);
        arm(s);
      });
    }
    return;
  }
  for (int dir : {kIn, kOut}) {
    if (!(need & dir)) continue;
    s->pending |= dir;
    auto wait = dir == kIn ? asio::posix::stream_descriptor::wait_read
                           : asio::posix::stream_descriptor::wait_write;
    s->sd.async_wait(wait, [this, s, gen = s->gen, dir](const boost::system::error_code& ec) {
      if (s->closed || gen != s->gen) return;
      s->pending &= ~dir;
      if (ec == asio::error::operation_aborted) return;
      if (s->want & dir) {
        int bits = dir == kIn ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) bits |= CURL_CSELECT_ERR;
        act(s->fd, bits);
      }
      arm(s);
    });
  }
}

void Loop::cancel_waits(Sock& s) {
  if (!s.pending) return;
  boost::system::error_code ec;
  s.sd.cancel(ec);
  s.pending = 0;
  ++s.gen;
}

int Loop::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Loop*>(userp);
  auto it = self->socks_.find(fd);
  std::shared_ptr<Sock> s;
  if (it != self->socks_.end()) {
    s = it->second;
  } else {
    if (what == CURL_POLL_REMOVE) return 0;
    // A socket curl made without on_open: watch it, but never close it.
    s = std::make_shared<Sock>(self->io_, fd, false);
    boost::system::error_code ec;
    s->sd.assign(fd, ec);
    if (ec) return -1;
    self->socks_.emplace(fd, s);
  }
  if (what == CURL_POLL_REMOVE) {
    s->want = 0;
    self->cancel_waits(*s);
    if (!s->owned) {
      s->closed = true;
      s->sd.release();
      self->socks_.erase(fd);
    }
    return 0;
  }
  int want = ((what & CURL_POLL_IN) ? kIn : 0) | ((what & CURL_POLL_OUT) ? kOut : 0);
  if (s->pending & ~want) self->cancel_waits(*s);
  s->want = want;
  self->arm(s);
  return 0;
}

int Loop::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Loop*>(userp);
  ++self->timer_gen_;
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "At once", as curl asks for every new transfer: posted rather than
    // programmed into the timer, which costs a system call each time.
    self->timer_.cancel();
    asio::post(self->io_, [self, gen = self->timer_gen_] {
      if (gen == self->timer_gen_) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([self, gen = self->timer_gen_](const boost::system::error_code& ec) {
    if (ec || gen != self->timer_gen_) return;
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t Loop::on_open(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* self = static_cast<Loop*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
    // A stale entry for a number the kernel has handed out again.
    it->second->closed = true;
    it->second->sd.release();
    self->socks_.erase(it);
  }
  auto s = std::make_shared<Sock>(self->io_, fd, true);
  boost::system::error_code ec;
  s->sd.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  self->socks_.emplace(fd, std::move(s));
  return fd;
}

int Loop::on_close(void* userp, curl_socket_t fd) {
  auto* self = static_cast<Loop*>(userp);
  if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
    auto s = it->second;
    self->socks_.erase(it);
    s->closed = true;
    s->sd.release();  // aborts its waits and leaves the number to us
  }
  return ::close(fd);
}

CURLcode Loop::on_ssl_ctx(CURL* easy, void* ssl_ctx, void* userp) {
  auto* self = static_cast<Loop*>(userp);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(trust_store()));
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  if (t) self->on_tls_start(t);
  return CURLE_OK;
}

// libcurl's connect timeout covers the TCP connect and the TLS handshake
// together; the handshake's own, shorter limit is kept here: a timer starts
// when curl sets up TLS on a new connection and is stopped when the
// connection is ready for the request (on_prereq).
void Loop::on_tls_start(Transfer* t) {
  auto limit = cfg_.settings.tls_handshake_timeout;
  if (limit.count() <= 0) return;
  if (!t->tls_timer) t->tls_timer.emplace(io_);
  t->tls_timer->expires_after(limit);
  t->tls_timer->async_wait([this, id = t->id](const boost::system::error_code& ec) {
    if (!ec) on_tls_deadline(id);
  });
}

void Loop::on_tls_deadline(std::uint64_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  Transfer* t = it->second.get();
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals &&
      SSL_is_init_finished(static_cast<SSL*>(info->internals)))
    return;
  t->cause = "TLS handshake timeout";
  finish(t, CURLE_OPERATION_TIMEDOUT);
}

int Loop::on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->tls_timer) t->tls_timer->cancel();
  return CURL_PREREQFUNC_OK;
}

std::size_t Loop::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  std::string_view line(data, len);
  try {
    if (line.starts_with("HTTP/")) {  // a new answer: an interim one or a redirect's
      t->resp_headers.clear();
      t->body.clear();
      t->body_started = false;
      t->head_done = false;
      return len;
    }
    if (t->body_started) return len;  // trailers
    std::string_view text = trim_ows(line);
    if (text.empty()) {
      t->head_done = true;
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
      if (!t->resp_headers.empty()) {
        t->resp_headers.back().second += ' ';
        t->resp_headers.back().second += text;
      }
      return len;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = trim_ows(text.substr(0, colon));
    std::string_view value = trim_ows(text.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      std::size_t cl = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), cl);
      if (ec == std::errc() && p == value.data() + value.size())
        // A little slack, so that a reader which parses the body in place
        // and looks a few bytes past its end need not copy it first.
        t->body.reserve(std::min(cl, kMaxReserve) + 64);
    }
    t->resp_headers.emplace_back(std::string(name), std::string(value));
    return len;
  } catch (...) {
    return 0;
  }
}

std::size_t Loop::on_body(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  try {
    t->body_started = true;
    t->body.append(data, len);
    return len;
  } catch (...) {
    t->cause = "out of memory reading the body";
    return 0;
  }
}

}  // namespace fd::http::detail
