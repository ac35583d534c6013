#pragma once
// An HTTP/1.1 server on Asio coroutines: one event loop per worker thread, one
// coroutine per connection, awaitable handlers, and a response writer that
// holds back the first 2048 body bytes to decide the framing and sniffs a
// Content-Type when the handler set none.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace fd::http {

namespace asio = boost::asio;

// Response header fields in the order they were set. Names are compared
// without regard to letter case.
class Header {
 public:
  void set(std::string_view name, std::string value);  // replaces all of that name
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::string* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request-target as sent
  std::string raw_path;  // the path as written in the target (undecoded); empty for authority form
  std::string path;      // raw_path percent-decoded
  std::string query;     // the query as sent, without "?"
  unsigned version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote;    // client address, "ip:port"
  const boost::beast::http::fields* fields = nullptr;  // request header, valid while the handler runs

  // Filled by the router before a handler runs.
  std::string pattern;       // the pattern that matched
  std::string matched_path;  // the escaped, cleaned path that was matched
  std::vector<std::pair<std::string, std::string>> values;  // wildcard values, decoded

  // A wildcard value by name; empty when there is none of that name.
  std::string_view path_value(std::string_view name) const;
  // A request header value; empty when absent.
  std::string_view header(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sets the status; only the first call counts. Writing a body without it
  // means 200.
  virtual void write_header(int status) = 0;
  // Writes body bytes. Small amounts are held back; an error is reported once
  // bytes have really gone to the connection and failed.
  virtual asio::awaitable<Result<void>> write(std::string_view data) = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Chooses a Content-Type for a body when the handler set none.
using Sniffer = std::function<std::string_view(std::string_view body)>;

struct ServerOptions {
  std::string addr;           // ":PORT", every local address
  Handler handler;
  std::function<void(std::string_view)> log;  // the server's own notes
  Sniffer sniff;              // default: "application/octet-stream"
  unsigned threads = 0;       // worker loops; 0 means one per core
  std::size_t max_header_bytes = (1u << 20) + 4096;
  std::size_t max_discard_body = 256 * 1024;
};

class Server {
 public:
  // Opens the listening socket. Errors read like
  // "listen tcp :8080: bind: address already in use".
  static Result<std::unique_ptr<Server>> listen(ServerOptions opts);
  ~Server();

  std::uint16_t port() const;
  std::size_t threads() const;  // worker loops
  // Serves until a fatal accept error (returned) or stop().
  Error serve();
  // Starts serving on background threads; for tests.
  void start();
  void stop();

 struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The status text of a code ("Temporary Redirect" for 307).
std::string_view status_text(int status);

}  // namespace fd::http
