// links: fd_router fd_http fd_url fd_text
// The whole request path: raw bytes from a client in, the server's answers
// out. One server runs in-process on 127.0.0.1 for the whole run, with the
// service's route table: "/" answers with the fallback redirect to the
// relative target "httpdocs/" (resolved against the request path, so request
// bytes reach "Location"), and "/{user}/{repo}/" with a stand-in for the
// file handler: a fixed page, or the same fallback redirect when the owner
// is "fail". Each input is sent on a fresh connection, the write side is
// shut, and every answer up to the end of the connection is checked:
//   - each status line reads "HTTP/1.1 DDD Text" with printable text;
//   - each header line is "Name: value" with a token name and no control
//     byte other than a tab in the value; "Location" holds no control byte
//     and no byte of 0x80 or above;
//   - the framing is sound: Content-Length at most once and never together
//     with Transfer-Encoding, chunked bodies well formed, nothing left over
//     that is not a whole answer;
//   - no 500 (which would mean the routing code threw);
//   - the connection ends within a deadline (no hang).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace {

using namespace fd::http;

constexpr std::string_view kPage = "<!doctype html><title>fixed</title><p>fixed page</p>\n";
constexpr auto kDeadline = std::chrono::seconds(5);

std::unique_ptr<Server> g_server;
Router g_router;

void fail(const char* what, std::string_view in, std::string_view got) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\nreceived (%zu bytes): ", got.size());
  for (unsigned char c : got) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void start_server() {
  auto fallback = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await redirect(w, r, "httpdocs/", 307);
  };
  auto file = [fallback](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path_value("user") == "fail") {
      co_await fallback(w, r);
      co_return;
    }
    (void)co_await w.write(kPage);
  };
  if (!g_router.handle("/", fallback) || !g_router.handle("/{user}/{repo}/", file)) std::abort();

  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.threads = 1;
  o.handler = [](ResponseWriter& w, Request& r) { return g_router.serve(w, r); };
  o.log = [](std::string_view) {};
  o.sniff = [](std::string_view body) -> std::string_view {
    return body.starts_with("<!doctype") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
  };
  auto s = Server::listen(std::move(o));
  if (!s) {
    std::fprintf(stderr, "listen: %s\n", s.error().text.c_str());
    std::abort();
  }
  g_server = std::move(*s);
  g_server->start();
}

struct Exchange {
  std::string got;
  bool reset = false;     // the connection ended with a reset: the tail may be lost
  bool timed_out = false;
};

// Sends `in`, shuts the write side and reads until the peer closes.
Exchange exchange(std::string_view in) {
  Exchange ex;
  // Non-blocking throughout: libFuzzer's timer signal interrupts blocking
  // calls, and a connect interrupted that way goes on in the background.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      std::perror("connect");
      std::abort();
    }
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || !(p.revents & POLLOUT)) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      std::abort();
    }
  }
  // Closing with a reset leaves no TIME_WAIT behind: a long run opens far
  // more connections than there are ephemeral ports.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::size_t sent = 0;
  bool write_open = true;
  char buf[16384];
  for (;;) {
    if (write_open && sent == in.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ex.timed_out = true;
      break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        ex.got.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0) break;
      if (errno == EINTR || errno == EAGAIN) continue;
      ex.reset = true;
      break;
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t w = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server stopped reading; its answer follows
      }
    }
  }
  ::close(fd);
  return ex;
}

bool token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks every answer in `got`; returns a description of the first fault.
const char* check_answers(std::string_view got, bool reset) {
  std::size_t pos = 0;
  while (pos < got.size()) {
    auto end = got.find("\r\n\r\n", pos);
    if (end == std::string_view::npos) return reset ? nullptr : "an answer ends inside its header";
    std::string_view head = got.substr(pos, end - pos);
    pos = end + 4;

    auto eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.1 ") || status_line[12] != ' ' ||
        !digits_only(status_line.substr(9, 3)) || status_line[9] < '1' || status_line[9] > '5')
      return "malformed status line";
    for (unsigned char c : status_line.substr(13))
      if (c < 0x20 || c >= 0x7F) return "status text with a byte that is not printable ASCII";
    const int status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    if (status == 500) return "status 500";

    int lengths = 0;
    long long length = -1;
    bool chunked = false, has_te = false;
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return "header line without a name";
      std::string_view name = line.substr(0, colon);
      for (unsigned char c : name)
        if (!token_char(c)) return "header name that is not a token";
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
      for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return "control byte in a header value";
      if (iequals(name, "Location")) {
        for (unsigned char c : value)
          if (c < 0x20 || c >= 0x7F) return "Location holds a control byte or a byte of 0x80 or above";
      } else if (iequals(name, "Content-Length")) {
        ++lengths;
        if (!digits_only(value) || value.size() > 15) return "malformed Content-Length";
        length = std::atoll(std::string(value).c_str());
      } else if (iequals(name, "Transfer-Encoding")) {
        has_te = true;
        chunked = iequals(value, "chunked");
        if (!chunked) return "Transfer-Encoding other than chunked";
      }
    }
    if (lengths > 1) return "Content-Length more than once";
    if (lengths && has_te) return "Content-Length together with Transfer-Encoding";

    if (status < 200 || status == 204 || status == 304) continue;
    // The answer to a HEAD request announces a length but has no body; no
    // body this server writes begins like a status line.
    if (got.substr(pos).starts_with("HTTP/1.")) continue;
    if (pos == got.size()) continue;
    if (chunked) {
      for (;;) {
        auto le = got.find("\r\n", pos);
        if (le == std::string_view::npos) return reset ? nullptr : "chunk size line cut off";
        std::string_view size_text = got.substr(pos, le - pos);
        if (size_text.empty() || size_text.size() > 12) return "malformed chunk size";
        unsigned long long n = 0;
        for (char c : size_text) {
          int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
          if (v < 0) return "malformed chunk size";
          n = n * 16 + static_cast<unsigned>(v);
        }
        pos = le + 2;
        if (n == 0) {
          if (!got.substr(pos).starts_with("\r\n")) return reset ? nullptr : "chunked body without its final CRLF";
          pos += 2;
          break;
        }
        if (got.size() - pos < n + 2) return reset ? nullptr : "chunk cut off";
        if (got.substr(pos + n, 2) != "\r\n") return "chunk not followed by CRLF";
        pos += n + 2;
      }
    } else if (length >= 0) {
      if (got.size() - pos < static_cast<unsigned long long>(length)) return reset ? nullptr : "body shorter than its Content-Length";
      pos += static_cast<std::size_t>(length);
    } else {
      pos = got.size();  // delimited by the end of the connection
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Exchange ex = exchange(in);
  if (ex.timed_out) fail("no end of the connection within the deadline", in, ex.got);
  if (const char* what = check_answers(ex.got, ex.reset)) fail(what, in, ex.got);
  return 0;
}
