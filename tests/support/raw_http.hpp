#pragma once
// A raw-socket HTTP/1.x client for tests: sends exactly the bytes given and
// parses the answers as they come, with their framing kept visible.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fd::test {

struct RawResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool has_length = false;
  std::string header(const std::string& name) const;  // first value or ""
  bool has_header(const std::string& name) const;
};

class RawConn {
 public:
  explicit RawConn(int port, const std::string& host = "127.0.0.1");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  void shutdown_write();
  // Reads one response. `head` says it answers a HEAD request (no body).
  // nullopt on time-out or when the connection ends before a whole answer.
  std::optional<RawResponse> read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (reads EOF within `timeout`).
  bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything received and not yet parsed.
  const std::string& pending() const { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool fill(std::chrono::steady_clock::time_point deadline);
};

// One request on a fresh connection.
std::optional<RawResponse> roundtrip(int port, const std::string& request, bool head = false);

}  // namespace fd::test
