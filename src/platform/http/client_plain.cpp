#include "platform/http/client_plain.hpp"
#include "platform/ascii.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <tuple>

#include "platform/text.hpp"

namespace fd::http::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Each read asks for this much; a whole small answer comes in one read.
constexpr std::size_t kReadStep = 64u << 10;
// A read buffer grown beyond this (by a huge head) is given back before the
// connection is pooled.
constexpr std::size_t kMaxIdleBuffer = 4 * kReadStep;
// A hint only: a Content-Length larger than this is not reserved up front.
constexpr std::size_t kMaxReserve = 64u << 20;
constexpr std::uint32_t kHeaderLimit = 1u << 20;


class PlainService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PlainService(asio::io_context& io) : asio::execution_context::service(io), plain_(io, config()) {}

  Plain& plain() { return plain_; }

 private:
  void shutdown() override { plain_.shutdown(); }

  Plain plain_;
};

// "Connection refused" as Go words it: "connection refused".
std::string words(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = ascii_lower(m[0]);
  return m;
}

void append_endpoint(std::string& out, const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) {
    out += '[';
    out += a.to_string();
    out += ']';
  } else {
    out += a.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
}

TransferOutcome failed(CURLcode code, std::string cause) {
  TransferOutcome o;
  o.code = code;
  o.cause = std::move(cause);
  return o;
}

// Reads the answer's head and body straight into a TransferOutcome, keeping
// every header as received (names and values as Beast gives them, without
// surrounding white space).
class AnswerParser final : public beast::http::basic_parser<false> {
 public:
  explicit AnswerParser(TransferOutcome& out) : out_(out) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    eager(true);
  }

  bool started() const { return started_; }  // the status line was read
  bool gzip() const { return gzip_; }
  int http_version() const { return version_; }
  bool out_of_memory() const { return oom_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}

  void on_response_impl(int code, beast::string_view, int version, error_code&) override {
    out_.status = code;
    version_ = version;
    started_ = true;
  }

  void on_field_impl(beast::http::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (f == beast::http::field::content_encoding && iequals(value, "gzip")) gzip_ = true;
    try {
      out_.headers.emplace_back(std::string(name), std::string(value));
    } catch (const std::bad_alloc&) {
      nomem(ec);
    }
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    try {
      // A little slack, so that a reader which parses the body in place and
      // looks a few bytes past its end need not copy it first.
      out_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxReserve)) + 64);
    } catch (const std::bad_alloc&) {
      nomem(ec);
    }
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view body, error_code& ec) {
    try {
      out_.body.append(body.data(), body.size());
      return body.size();
    } catch (const std::bad_alloc&) {
      nomem(ec);
      return 0;
    }
  }

  void nomem(error_code& ec) {
    oom_ = true;
    ec = make_error_code(boost::system::errc::not_enough_memory);
  }

  TransferOutcome& out_;
  int version_ = 0;
  bool started_ = false;
  bool gzip_ = false;
  bool oom_ = false;
};

// Decodes a gzip body (one member or several in a row). On failure returns
// the cause.
std::optional<std::string> gunzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::string("gzip: cannot start decoding");
  try {
    out.clear();
    out.reserve(std::min<std::size_t>(in.size() * 4 + 64, kMaxReserve));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (out.size() == out.capacity()) out.reserve(out.capacity() * 2);
      const std::size_t have = out.size();
      const std::size_t room = std::min<std::size_t>(out.capacity() - have, 1u << 30);
      out.resize(have + room);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      zs.avail_out = static_cast<uInt>(room);
      int rc = inflate(&zs, Z_NO_FLUSH);
      out.resize(have + (room - zs.avail_out));
      if (rc == Z_STREAM_END) {
        if (zs.avail_in == 0) break;
        inflateReset(&zs);  // another member follows
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && zs.avail_out != 0) {  // the input ended inside the stream
        inflateEnd(&zs);
        return std::string("gzip: unexpected EOF");
      }
      if (rc == Z_BUF_ERROR) continue;
      inflateEnd(&zs);
      if (rc == Z_MEM_ERROR) return std::string("gzip: out of memory");
      return std::string("gzip: invalid data");
    }
  } catch (const std::bad_alloc&) {
    inflateEnd(&zs);
    return std::string("gzip: out of memory");
  }
  inflateEnd(&zs);
  return std::nullopt;
}

// The status line as received, for an error about it: up to its line end,
// at most 80 bytes.
std::string first_line(const beast::flat_buffer& buf) {
  auto d = buf.data();
  std::string_view s(static_cast<const char*>(d.data()), d.size());
  s = s.substr(0, std::min(s.find_first_of("\r\n"), std::size_t{80}));
  return quote(s);
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view name = "localhost";
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() < name.size() || !iequals(host.substr(host.size() - name.size()), name)) return false;
  return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

bool interim(int status) { return status >= 100 && status < 200 && status != 101; }

bool valid_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Where an http:// URL points, as views into it.
struct Plain::Target {
  std::string_view host;       // without brackets
  std::string_view authority;  // the host as written, brackets included
  std::uint16_t port = 80;
  std::string_view path;  // path and query as written, without the fragment
};

struct Plain::Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::string host;  // as written in the URL, brackets included
  std::uint16_t port = 0;
  tcp::endpoint local, remote;
  beast::flat_buffer buf;  // kept while the connection lives
  std::string req;         // the request text; its capacity is reused
  std::chrono::steady_clock::time_point idle_since;
  bool connecting = false;
  bool timed_out = false;
};

namespace {

// Splits an http:// URL, or returns false for one this transport leaves to
// libcurl: another scheme, user information (sent as Basic credentials),
// an IPv6 zone or escapes in the host, bytes that would need escaping, and
// dot segments (which libcurl removes).
bool parse_target(std::string_view url, std::string_view& host, std::string_view& authority,
                  std::uint16_t& port, std::string_view& path) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) return false;
  url.remove_prefix(scheme.size());
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  std::size_t end = url.find_first_of("/?");
  std::string_view auth = url.substr(0, end);
  path = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (auth.find('@') != std::string_view::npos) return false;

  std::string_view port_text;
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    authority = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
  } else {
    std::size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    authority = host;
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
    if (host.empty()) return false;
    for (char c : host)
      if (!valid_host_char(c)) return false;
  }
  port = 80;
  if (!port_text.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p == 0 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
  }

  // Dot segments: "." or ".." between slashes (or at the end of the path).
  std::string_view p = path.substr(0, path.find('?'));
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view seg = p.substr(i + 1, p.find('/', i + 1) - (i + 1));
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

void compose(std::string& r, const TransferSpec& spec, std::string_view authority, std::uint16_t port,
             std::string_view path, const std::string& user_agent) {
  bool own_host = false, own_agent = false;
  for (const auto& [name, value] : spec.headers) {
    if (iequals(name, "Host")) own_host = true;
    if (iequals(name, "User-Agent")) own_agent = true;
  }
  r.clear();
  r += spec.method;
  r += ' ';
  if (path.empty() || path.front() == '?') r += '/';
  r += path;
  r += " HTTP/1.1\r\n";
  if (!own_host) {
    r += "Host: ";
    r += authority;
    if (port != 80) {
      char digits[8];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
      r += ':';
      r.append(digits, end);
    }
    r += "\r\n";
  }
  for (const auto& [name, value] : spec.headers) {
    r += name;
    r += value.empty() ? ":" : ": ";
    r += value;
    r += "\r\n";
  }
  if (!own_agent && !user_agent.empty()) {
    r += "User-Agent: ";
    r += user_agent;
    r += "\r\n";
  }
  if (spec.want_gzip) r += "Accept-Encoding: gzip\r\n";
  r += "\r\n";
}

// Go's words for an I/O error on an open connection:
// "read tcp 127.0.0.1:40000->127.0.0.1:80: read: connection reset by peer".
std::string io_cause(std::string_view op, const tcp::endpoint& local, const tcp::endpoint& remote,
                     const error_code& ec) {
  std::string s(op);
  s += " tcp ";
  append_endpoint(s, local);
  s += "->";
  append_endpoint(s, remote);
  s += ": ";
  s += op;
  s += ": ";
  s += words(ec);
  return s;
}

}  // namespace

Plain::Plain(asio::io_context& io, Config cfg)
    : io_(io), cfg_(std::move(cfg)), resolver_(io), sweep_(io) {
  // Makes the socket service now, before this service is registered, so that
  // it outlives it: pooled sockets are destroyed with this service.
  tcp::socket early(io);
  (void)early;
}

Plain::~Plain() { shutdown(); }

Plain& Plain::of(asio::io_context& io) { return asio::use_service<PlainService>(io).plain(); }

bool Plain::handles(const TransferSpec& spec) {
  if (spec.https || (spec.method != "GET" && spec.method != "HEAD")) return false;
  if (!proxy_config().http.empty()) return false;
  std::string_view host, authority, path;
  std::uint16_t port = 0;
  return parse_target(spec.url, host, authority, port, path);
}

void Plain::shutdown() {
  shut_ = true;
  idle_.clear();  // closes them
  sweep_.cancel();
}

Plain::ConnPtr Plain::take(const Target& t) {
  if (idle_.empty()) return nullptr;
  expire(std::chrono::steady_clock::now());
  for (std::size_t i = idle_.size(); i-- > 0;) {
    Conn& c = *idle_[i];
    if (c.port == t.port && c.host == t.authority) {
      ConnPtr out = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
  }
  return nullptr;
}

void Plain::give(ConnPtr c) {
  if (shut_ || cfg_.max_idle_per_loop <= 0) return;  // closed here
  if (c->buf.capacity() > kMaxIdleBuffer) c->buf.shrink_to_fit();
  c->idle_since = std::chrono::steady_clock::now();
  idle_.push_back(std::move(c));
  while (idle_.size() > static_cast<std::size_t>(cfg_.max_idle_per_loop)) idle_.erase(idle_.begin());
  arm_sweep();
}

void Plain::expire(std::chrono::steady_clock::time_point now) {
  const auto limit = cfg_.settings.idle_timeout;
  auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const ConnPtr& c) { return now - c->idle_since < limit; });
  idle_.erase(idle_.begin(), fresh);
}

// One timer for the whole pool, set for the oldest idle connection. Its wait
// gives its unit of work back to the io_context, so that an idle pool never
// keeps io_context::run from returning; the handler takes it again before
// the scheduler counts the wait as finished.
void Plain::arm_sweep() {
  if (sweep_armed_ || shut_ || idle_.empty()) return;
  sweep_armed_ = true;
  sweep_.expires_at(idle_.front()->idle_since + cfg_.settings.idle_timeout);
  sweep_.async_wait([this](const error_code& ec) {
    io_.get_executor().on_work_started();
    sweep_armed_ = false;
    if (ec || shut_) return;
    expire(std::chrono::steady_clock::now());
    arm_sweep();
  });
  io_.get_executor().on_work_finished();
}

asio::awaitable<Plain::ConnPtr> Plain::dial(const Target& t, TransferOutcome& out) {
  std::vector<tcp::endpoint> eps;
  error_code aec;
  const auto literal = asio::ip::make_address(t.host, aec);
  if (!aec) {
    eps.emplace_back(literal, t.port);
  } else if (is_localhost(t.host)) {
    // "localhost" and its subdomains are this machine, whatever the name
    // service says (as libcurl has it too).
    eps.emplace_back(asio::ip::address_v4::loopback(), t.port);
    eps.emplace_back(asio::ip::address_v6::loopback(), t.port);
  } else {
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, t.port);
    const std::string_view service(digits, static_cast<std::size_t>(end - digits));
    auto r = co_await resolver_.async_resolve(t.host, service, kAwait);
    const error_code& rec = std::get<0>(r);
    if (rec) {
      std::string cause = "dial tcp: lookup ";
      cause += t.host;
      cause += ": ";
      if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again ||
          rec == asio::error::no_data)
        cause += rec == asio::error::host_not_found_try_again ? "temporary failure in name resolution"
                                                               : "no such host";
      else
        cause += words(rec);
      out = failed(CURLE_COULDNT_RESOLVE_HOST, std::move(cause));
      co_return nullptr;
    }
    for (const auto& e : std::get<1>(r)) eps.push_back(e.endpoint());
  }

  auto c = std::make_shared<Conn>(io_);
  c->host = t.authority;
  c->port = t.port;
  c->connecting = true;
  // The connect, over all addresses, races this timer.
  asio::steady_timer deadline(io_);
  deadline.expires_after(cfg_.settings.connect_timeout);
  deadline.async_wait([w = std::weak_ptr<Conn>(c)](const error_code& ec) {
    if (ec) return;
    if (auto c = w.lock(); c && c->connecting) {
      c->timed_out = true;
      error_code ignored;
      c->sock.cancel(ignored);
    }
  });

  error_code first;
  tcp::endpoint first_ep;
  bool connected = false;
  for (const auto& ep : eps) {
    error_code ec;
    c->sock.open(ep.protocol(), ec);
    if (!ec) {
      auto r = co_await c->sock.async_connect(ep, kAwait);
      ec = std::get<0>(r);
      if (c->timed_out) {
        first = asio::error::timed_out;
        first_ep = ep;
        break;
      }
      if (!ec) {
        connected = true;
        c->remote = ep;
        break;
      }
    }
    if (!first) {
      first = ec;
      first_ep = ep;
    }
    error_code ignored;
    c->sock.close(ignored);
  }
  c->connecting = false;
  deadline.cancel();

  if (!connected) {
    std::string cause = "dial tcp ";
    append_endpoint(cause, first_ep);
    cause += ": ";
    if (first == asio::error::timed_out) {
      cause += "i/o timeout";
      out = failed(CURLE_OPERATION_TIMEDOUT, std::move(cause));
    } else {
      cause += "connect: ";
      cause += words(first);
      out = failed(CURLE_COULDNT_CONNECT, std::move(cause));
    }
    co_return nullptr;
  }

  error_code ignored;
  c->sock.non_blocking(true, ignored);  // for the direct write of each request
  c->sock.set_option(tcp::no_delay(true), ignored);
  c->sock.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(std::max<long long>(1, cfg_.settings.keepalive.count()));
  ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  c->local = c->sock.local_endpoint(ignored);
  c->buf.reserve(kReadStep);
  co_return c;
}

asio::awaitable<TransferOutcome> Plain::perform(TransferSpec spec) {
  Target t;
  if (!parse_target(spec.url, t.host, t.authority, t.port, t.path))
    co_return failed(CURLE_UNSUPPORTED_PROTOCOL, "unsupported URL for the plain transport");
  if (shut_) co_return failed(CURLE_FAILED_INIT, "the client is shut down");
  const bool head = spec.method == "HEAD";

  TransferOutcome out;
  for (int attempt = 0;; ++attempt) {
    ConnPtr c = attempt == 0 ? take(t) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = co_await dial(t, out);
      if (!c) co_return out;
    }

    compose(c->req, spec, t.authority, t.port, t.path, cfg_.settings.user_agent);
    {
      // Written at once where the socket takes it (it nearly always does),
      // without a round through the reactor.
      error_code wec;
      std::size_t sent = c->sock.write_some(asio::buffer(c->req), wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
      if (!wec && sent < c->req.size()) {
        auto w = co_await asio::async_write(c->sock, asio::buffer(c->req) + sent, kAwait);
        wec = std::get<0>(w);
      }
      if (wec) {
        if (reused) continue;  // the forge closed it while idle
        co_return failed(CURLE_SEND_ERROR, io_cause("write", c->local, c->remote, wec));
      }
    }

    out.status = 0;
    out.headers.clear();
    out.body.clear();
    std::optional<AnswerParser> p;
    p.emplace(out);
    if (head) p->skip(true);
    bool got = false;  // any byte of the answer came
    bool retry = false;
    bool eof = false;
    for (;;) {
      error_code pec;
      while (c->buf.size() != 0 && !p->is_done()) {
        std::size_t used = p->put(c->buf.data(), pec);
        c->buf.consume(used);
        if (pec == beast::http::error::need_more) {
          pec = {};
          break;
        }
        if (pec) break;
      }
      if (pec) {
        if (p->out_of_memory()) co_return failed(CURLE_OUT_OF_MEMORY, "out of memory reading the answer");
        if (!p->started()) co_return failed(CURLE_WEIRD_SERVER_REPLY, "malformed HTTP response " + first_line(c->buf));
        co_return failed(CURLE_WEIRD_SERVER_REPLY, "malformed HTTP response: " + pec.message());
      }
      if (p->is_done()) {
        if (interim(out.status)) {  // "100 Continue" and the like: the answer follows
          out.status = 0;
          out.headers.clear();
          out.body.clear();
          p.emplace(out);
          if (head) p->skip(true);
          continue;
        }
        break;
      }
      if (eof) {
        if (!p->got_some()) co_return failed(CURLE_RECV_ERROR, "unexpected EOF");
        p->put_eof(pec);
        if (pec) co_return failed(CURLE_RECV_ERROR, "unexpected EOF");
        break;
      }
      auto r = co_await c->sock.async_read_some(c->buf.prepare(kReadStep), kAwait);
      const error_code& rec = std::get<0>(r);
      const std::size_t n = std::get<1>(r);
      c->buf.commit(n);
      if (n) got = true;
      if (rec == asio::error::eof) {
        if (!got && reused) {
          retry = true;
          break;
        }
        eof = true;  // parse what is buffered, then tell the parser
        continue;
      }
      if (rec) {
        if (!got && reused) {
          retry = true;
          break;
        }
        co_return failed(CURLE_RECV_ERROR, io_cause("read", c->local, c->remote, rec));
      }
    }
    if (retry) {
      c.reset();  // closes it
      continue;
    }

    if (!eof && p->keep_alive() && p->http_version() == 11 && c->buf.size() == 0) {
      give(std::move(c));
    } else {
      c.reset();
    }

    if (spec.want_gzip && p->gzip() && !out.body.empty()) {
      std::string decoded;
      if (auto cause = gunzip(out.body, decoded)) co_return failed(CURLE_BAD_CONTENT_ENCODING, std::move(*cause));
      out.body = std::move(decoded);
      // The body is decoded; its encoding and length no longer apply.
      std::erase_if(out.headers, [](const auto& h) {
        return iequals(h.first, "Content-Encoding") || iequals(h.first, "Content-Length");
      });
    }
    co_return out;
  }
}

}  // namespace fd::http::detail
