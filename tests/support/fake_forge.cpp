#include "support/fake_forge.hpp"

#include "platform/ascii.hpp"
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace fd::test {

namespace {

using fd::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string_view reason(int status) {
  std::string_view text = fd::http::status_text(status);
  return text.empty() ? std::string_view("Status") : text;
}

bool has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

// One accepted connection, plain or TLS, with blocking reads and writes.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  long read(char* buf, std::size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl_) {
        w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads until `buf` holds at least `want` bytes; false at the end of input.
bool fill(Conn& c, std::string& buf, std::size_t want) {
  char tmp[16384];
  while (buf.size() < want) {
    long r = c.read(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(r));
  }
  return true;
}

// Reads up to and including the next CRLF (or LF); false at the end of input.
bool read_line(Conn& c, std::string& buf, std::string& line) {
  char tmp[16384];
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line.assign(buf, 0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf.erase(0, nl + 1);
      return true;
    }
    long r = c.read(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(r));
  }
}

// Reads one request; `buf` carries bytes over between requests.
bool read_request(Conn& c, std::string& buf, RecordedRequest& r) {
  std::string line;
  do {
    if (!read_line(c, buf, line)) return false;
  } while (line.empty());  // tolerate blank lines between requests
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  for (;;) {
    if (!read_line(c, buf, line)) return false;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                           std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  if (iequals(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!read_line(c, buf, line)) return false;
      std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        do {  // trailers
          if (!read_line(c, buf, line)) return false;
        } while (!line.empty());
        break;
      }
      if (!fill(c, buf, size + 2)) return false;
      r.body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  } else if (std::string cl = r.header("Content-Length"); !cl.empty()) {
    std::size_t size = std::strtoul(cl.c_str(), nullptr, 10);
    if (!fill(c, buf, size)) return false;
    r.body.assign(buf, 0, size);
    buf.erase(0, size);
  }
  return true;
}

std::string render(const RecordedRequest& req, const CannedResponse& a) {
  if (!a.raw.empty()) return a.raw;
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason(a.status)) + "\r\n";
  bool framed = false;
  for (const auto& [name, value] : a.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) framed = true;
    out += name + ": " + value + "\r\n";
  }
  if (!framed && has_body(a.status)) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (a.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (req.method != "HEAD" && has_body(a.status)) out += a.body;
  return out;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fake forge: failed: " + cmd);
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

CannedResponse contents_answer(const std::string& content) {
  std::string b64 = base64(content);
  std::string wrapped;
  for (std::size_t i = 0; i < b64.size(); i += 60) {
    if (i) wrapped += "\\n";
    wrapped.append(b64, i, 60);
  }
  CannedResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"name":"file","path":"file","type":"file","size":)" + std::to_string(content.size()) +
           R"(,"encoding":"base64","content":")" + wrapped + R"("})";
  return r;
}

struct FakeForge::Impl {
  Options opts;
  int listen_fd = -1;
  int port = 0;
  SSL_CTX* ssl_ctx = nullptr;
  std::string dir;  // certificates, for TLS

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  Responder responder;
  std::vector<RecordedRequest> requests;
  int connections = 0;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::thread acceptor;

  void make_certificates();
  void accept_loop();
  void serve(int fd, int number);
  // Waits `d` or until the forge stops; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

void FakeForge::Impl::make_certificates() {
  char tmpl[] = "/tmp/fake-forge-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("fake forge: mkdtemp failed");
  dir = tmpl;
  const std::string q = "'" + dir + "/";
  const std::string log = " >>" + q + "openssl.log' 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + q + "ca.key' -out " + q +
      "ca.pem' -days 2 -subj '/CN=forgedocs test CA'"
      " -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'" + log);
  run("openssl req" + ec + " -keyout " + q + "server.key' -out " + q +
      "server.csr' -subj '/CN=localhost'" + log);
  run("printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' >" + q + "ext.cnf'");
  run("openssl x509 -req -in " + q + "server.csr' -CA " + q + "ca.pem' -CAkey " + q +
      "ca.key' -CAcreateserial -out " + q + "server.pem' -days 2 -extfile " + q + "ext.cnf'" + log);

  ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (!ssl_ctx || SSL_CTX_use_certificate_file(ssl_ctx, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ssl_ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake forge: cannot load the server certificate");
  // Only HTTP/1.1 is spoken here, whatever else the client offers.
  SSL_CTX_set_alpn_select_cb(
      ssl_ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        static const unsigned char kProto[] = "http/1.1";
        for (unsigned i = 0; i < inlen;) {
          unsigned len = in[i];
          if (i + 1 + len <= inlen && len == 8 && std::memcmp(in + i + 1, kProto, 8) == 0) {
            *out = in + i + 1;
            *outlen = 8;
            return SSL_TLSEXT_ERR_OK;
          }
          i += 1 + len;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
}

void FakeForge::Impl::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connections;
    open_fds.insert(fd);
    workers.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeForge::Impl::serve(int fd, int number) {
  // OpenSSL writes with plain write(2): a client that hung up must give an
  // error here, not a SIGPIPE that ends the whole test process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  SSL* ssl = nullptr;
  if (ssl_ctx) {
    ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard lock(mu);
      open_fds.erase(fd);
      ::close(fd);
      return;
    }
  }
  {
    Conn c(fd, ssl);
    std::string buf;
    for (;;) {
      RecordedRequest r;
      if (!read_request(c, buf, r)) break;
      r.connection = number;
      Responder respond;
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
        respond = responder;
      }
      CannedResponse a;
      if (respond) {
        a = respond(r);
      } else {
        a.status = 404;
        a.body = "no responder\n";
      }
      if (a.hang) {
        pause(std::chrono::hours(24));
        break;
      }
      if (a.delay.count() > 0 && !pause(a.delay)) break;
      if (!c.write(render(r, a))) break;
      if (a.stream) {
        bool ok = true;
        a.stream([&](std::string_view d) { return ok = ok && c.write(d); });
        if (!ok) break;
      }
      if (a.close || iequals(r.header("Connection"), "close")) break;
    }
    if (ssl) SSL_shutdown(ssl);
  }
  std::lock_guard lock(mu);
  open_fds.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

FakeForge::FakeForge() : FakeForge(Options{}) {}

FakeForge::FakeForge(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.tls) impl_->make_certificates();
  bool v6 = impl_->opts.host.find(':') != std::string::npos;
  impl_->listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("fake forge: socket failed");
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, impl_->opts.host.c_str(), &a->sin6_addr) != 1)
      throw std::runtime_error("fake forge: bad host " + impl_->opts.host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, impl_->opts.host.c_str(), &a->sin_addr) != 1)
      throw std::runtime_error("fake forge: bad host " + impl_->opts.host);
    len = sizeof *a;
  }
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(impl_->listen_fd, 1024) != 0)
    throw std::runtime_error(std::string("fake forge: cannot listen: ") + std::strerror(errno));
  len = sizeof ss;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeForge::~FakeForge() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes the blocked accept
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

int FakeForge::port() const { return impl_->port; }

std::string FakeForge::url() const {
  std::string host = impl_->opts.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (impl_->opts.tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

std::string FakeForge::ca_file() const { return impl_->dir.empty() ? std::string() : impl_->dir + "/ca.pem"; }

void FakeForge::respond(Responder r) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(r);
}

std::vector<RecordedRequest> FakeForge::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeForge::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void FakeForge::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fd::test
