/*
 * Sends request bytes unchanged and parses answers out of a buffer filled from the socket.
 * Receiving goes through fill(), which appends to `buf_` and notes the end of the connection in
 * `eof_`. A call to read() takes one response off the front and leaves any surplus for the next
 * call, so several answers on one connection can be read in turn. The deadline is fixed when a
 * call starts, so a slow trickle of bytes does not extend it.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fd::test {

std::string RawResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool RawResponse::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

// A failed connect leaves `fd_` at -1, which ok() reports and the other methods check before using
// the socket.
RawConn::RawConn(int port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::send(const std::string& bytes) {
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void RawConn::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// False means either time-out or end of connection; callers tell them apart by `eof_`.
bool RawConn::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> RawConn::read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  RawResponse r;
  std::string head_text = buf_.substr(0, end);
  std::size_t pos = head_text.find("\r\n");
  r.status_line = head_text.substr(0, pos);
  // In "HTTP/1.1 200" the code starts at index 9 and the text is 12 long; a shorter line leaves
  // the status at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  while (pos != std::string::npos) {
    std::size_t next = head_text.find("\r\n", pos + 2);
    std::string line = head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  buf_.erase(0, end + 4);
  // These answers have no body even if a Content-Length is present, so waiting for one would time
  // out.
  if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  std::string te = r.header("Transfer-Encoding");
  if (!te.empty() && ::strcasecmp(te.c_str(), "chunked") == 0) {
    r.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and the closing CRLF: "5\r\nhello\r\n" has `eol` 1 and
      // needs 1 + 2 + 5 + 2 = 10 bytes.
      while (buf_.size() < eol + 2 + size + 2)
        if (!fill(deadline)) return std::nullopt;
      r.body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
    return r;
  }
  if (r.has_header("Content-Length")) {
    r.has_length = true;
    std::size_t len = std::stoul(r.header("Content-Length"));
    while (buf_.size() < len)
      if (!fill(deadline)) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // Delimited by the end of the connection.
  while (fill(deadline)) {
  }
  // Without end of file the loop stopped on time-out, so the body may be incomplete.
  if (!eof_) return std::nullopt;
  r.body = buf_;
  buf_.clear();
  return r;
}

// Bytes that arrive while waiting stay in `buf_`, where pending() shows them.
bool RawConn::closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_)
    if (!fill(deadline)) break;
  return eof_;
}

std::optional<RawResponse> roundtrip(int port, const std::string& request, bool head) {
  RawConn c(port);
  if (!c.ok()) return std::nullopt;
  c.send(request);
  return c.read(head);
}

}  // namespace fd::test
