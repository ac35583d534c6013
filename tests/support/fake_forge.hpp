#pragma once
// A scripted HTTP/1.1 peer over real sockets on 127.0.0.1, for tests of the
// forge client and end-to-end tests: it records every request it receives
// and answers each with what a responder function returns. Optionally TLS
// (with a certificate made at test time) or a forward proxy.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fd::test {

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent on the request line
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;   // number of the connection it came on (1, 2, ...)
  // First value of a header (name compared without regard to case), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // sent with Content-Length unless `raw` is set
  std::string raw;            // when not empty: sent verbatim instead
  bool close = false;         // close the connection after answering
  bool hang = false;          // never answer (until the forge stops)
  std::chrono::milliseconds delay{0};
  // When set: called once the head (`raw`, or the status line and headers)
  // has gone out, to send the rest piece by piece through `write`, which
  // returns false once the connection has failed. The head must frame the
  // body itself (a Content-Length header, say). Lets a test send an answer
  // far larger than it wants to hold in memory.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
};

using Responder = std::function<CannedResponse(const RecordedRequest&)>;

// A 200 answer holding a contents JSON for `content` (Base64-encoded here).
CannedResponse contents_answer(const std::string& content);

class FakeForge {
 public:
  struct Options {
    bool tls = false;            // serve HTTPS with a fresh self-signed CA
    std::string host = "127.0.0.1";
  };
  FakeForge();
  explicit FakeForge(Options opts);
  ~FakeForge();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" (https for TLS)
  // For TLS: a PEM file holding the CA that signed the server certificate
  // (for SSL_CERT_FILE).
  std::string ca_file() const;

  void respond(Responder r);  // until then every request gets a 404
  std::vector<RecordedRequest> requests() const;
  int connections() const;  // accepted so far
  void clear();             // forgets the requests; connection numbers go on

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fd::test
