/*
 * Runs an HTTP/1.x server on Asio coroutines. One thread accepts sockets and hands them
 * round-robin to event loops that each run on a single thread, so a connection's state needs no
 * locks. A connection parses a header, runs the handler against a response writer, drops the
 * unread request body and goes on to the next request. Writer and connection share one output
 * string, which lets answers to pipelined requests pile up and leave in one write. Listening comes
 * first, then serving, and stopping joins the threads before the state they use goes away.
 */
#include "platform/http/server.hpp"
#include "platform/ascii.hpp"

#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "platform/text.hpp"

namespace fd::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The views point to string literals, so they stay valid for the whole run. An unlisted code gives
// an empty text, and its status line then ends in a blank after the number, as in "HTTP/1.1 299 ".
std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {

// A request body that nobody reads: counted and dropped as it arrives.
struct DiscardBody {
  // Only the count is kept. The discard loop in serve_one compares it with max_discard_body to
  // decide when reading on costs more than closing.
  struct value_type {
    std::uint64_t seen = 0;
  };
  // The interface Beast demands of a body reader. The parser calls init once, put for each piece
  // of body and finish at the end, and each must clear the error code to signal success.
  struct reader {
    value_type& v;
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type& b) : v(b) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = asio::buffer_size(buffers);
      v.seen += n;
      // Returning the full size tells the parser that the whole piece was taken; a smaller number
      // would make it offer the rest again.
      return n;
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using Parser = beast::http::request_parser<DiscardBody>;

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", cached per thread per second.
std::string_view date_line() {
  // Being thread-local, the cache needs no lock. The returned view points into this buffer, which
  // a later call on the same thread may overwrite, so callers must copy it at once, as append_head
  // does.
  thread_local time_t cached = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  time_t now = ::time(nullptr);
  // The length test covers the first call on a thread, when nothing has been formatted yet.
  if (now != cached || len == 0) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    len = ::strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cached = now;
  }
  return {buf, len};
}

void append_status_line(std::string& out, int status) {
  out += "HTTP/1.1 ";
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, status);
  out.append(num, r.ptr);
  out += ' ';
  out += status_text(status);
  out += "\r\n";
}

// Header values go out on one line: CR and LF become blanks.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // Only the value just appended is scanned. The output already holds earlier lines, and perhaps
  // whole earlier responses, whose line ends must stay intact.
  std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out += "\r\n";
}

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, n);
  out.append(num, r.ptr);
}

// Looks for one item in a comma-separated header value, ignoring case and surrounding blanks:
// "keep-alive, Close" contains "close", while "closed" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a comma the position is npos, and substr then yields the whole remainder as the last
    // item.
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Decodes a request path; false when it holds a malformed "%" escape.
bool unescape_path(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two characters after the "%", so a path ending in "%4" is refused here
      // before anything is read past its end.
      if (i + 2 >= in.size()) return false;
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h < 0 || l < 0) return false;
      // The byte is stored undecoded any further: "%2F" becomes a plain "/" in path, and only
      // raw_path still tells it from a written separator. A "+" stays as it is.
      out += char(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Splits the request-target into path and query. False for a target that
// is not a valid request URI.
bool split_target(Request& r, bool connect) {
  std::string_view t = r.target;
  if (t.empty()) return false;
  if (t == "*") {
    r.raw_path = "*";
    r.path = "*";
    return true;
  }
  // What remains of the target once scheme and authority are gone; for a target starting with "/"
  // that is all of it.
  std::string_view rest = t;
  if (t.front() != '/') {
    // Absolute form (scheme://authority/path) or, for CONNECT, authority form.
    auto colon = t.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 &&
                  ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    for (std::size_t i = 0; scheme && i < colon; ++i) {
      char c = t[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
            c == '.'))
        scheme = false;
    }
    if (scheme && t.substr(colon + 1, 2) == "//") {
      rest = t.substr(colon + 3);
      auto slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (connect) {
      r.raw_path.clear();
      r.path.clear();
      return true;
    } else {
      return false;
    }
  }
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path and the query
  // itself is kept undecoded.
  auto q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  if (q != std::string_view::npos) r.query.assign(rest.substr(q + 1));
  r.raw_path.assign(raw);
  return unescape_path(raw, r.path);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // A socket listening on both IPv6 and IPv4 reports IPv4 peers as mapped IPv6 addresses. They
    // are turned back so that the text has the plain dotted form without brackets.
    if (v6.is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  std::string s;
  if (a.is_v6())
    s = "[" + a.to_string() + "]";
  else
    s = a.to_string();
  s += ":" + std::to_string(ep.port());
  return s;
}

// The system's text for an error number, in lower case like the rest of
// the service's messages: "address already in use".
std::string errno_text(int e) {
  char buf[256];
  // This relies on the GNU form of strerror_r, which returns the text's address; that may be a
  // static string rather than buf.
  std::string s = ::strerror_r(e, buf, sizeof buf);
  // A second capital marks an abbreviation, which keeps its case: "RPC struct is bad" is
  // unchanged, while "Address already in use" gets a small first letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The array and its strings are one allocation, so a single free releases them. It is null when
  // memory ran out, and each frame then prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  ::free(names);
  return out;
}

struct ClosedError {};

class Connection;

// The response writer of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, bool head, bool http10, bool keep_alive)
      : conn_(c), head_(head), http10_(http10), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }
  void write_header(int status) override {
    // The first status wins; later calls have no effect. Zero means that none was set, and
    // status() then reports 200.
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Result<void>> write(std::string_view data) override;

  // Completes the response into the connection's output.
  void finish(std::string& out);
  bool committed() const { return committed_; }
  // Final only after finish(), because append_head may still set the flag from a "Connection:
  // close" field or from the request's own wish to close.
  bool must_close() const { return close_after_; }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  friend class Connection;
  // The writer lives in serve_one's frame and so never outlives the connection it refers to.
  Connection& conn_;
  Header header_;
  int status_ = 0;
  bool head_, http10_, keep_alive_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  // Stays set after the first failed send: later writes return the same failure without touching
  // the socket, and finish adds no closing chunk.
  bool failed_ = false;
  std::string held_;  // body bytes held back before the framing is known
  std::uint64_t written_ = 0;
  std::string failure_;

  void append_head(std::string& out, bool with_length, std::size_t length, std::string_view more = {});
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  asio::io_context accept_ctx{1};
  // Built from accept_ctx, so it has to be declared after it.
  tcp::acceptor acceptor{accept_ctx};
  std::string listen_name;  // "[::]:8080" for error texts
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  // Atomic because stop() sets it from another thread while the accept loop reads it.
  std::atomic<bool> stopping{false};
  std::thread serve_thread;
  // Counter for the round-robin choice of a loop; only the accept loop touches it.
  std::size_t next = 0;

  asio::awaitable<void> session(tcp::socket sock);
};

namespace {

class Connection {
 public:
  Connection(Server::Impl& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)) {
    error_code ec;
    // The peer may already be gone, in which case the call fails and the text stays empty rather
    // than the constructor throwing.
    auto rep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = endpoint_text(rep);
    auto lep = sock_.local_endpoint(ec);
    if (!ec) local_ = endpoint_text(lep);
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(asio::socket_base::keep_alive(true), ec);
  }

  asio::awaitable<void> run();

  // Sends `out_` followed by `extra` buffers; false when the connection failed.
  asio::awaitable<bool> send(std::string_view a = {}, std::string_view b = {}, std::string_view c = {});
  // Response bytes not yet sent. Writer and connection both append here, and send() is what
  // empties it, so the order of appending is the order on the wire.
  std::string out_;
  // Keeps the first write failure. serve_one checks it after the handler, so a broken connection
  // is noticed even when the handler ignored the result of its writes.
  std::string write_error_;
  const std::string& remote() const { return remote_; }
  const std::string& local() const { return local_; }
  const Sniffer& sniffer() const;

 private:
  Server::Impl& srv_;
  tcp::socket sock_;
  std::string remote_, local_;
  // Bytes read but not yet parsed. They survive from one request to the next, which is how
  // pipelined requests are carried over.
  beast::flat_buffer buf_;

  asio::awaitable<bool> fill(bool ready = false);
  error_code feed(Parser& p);
  asio::awaitable<bool> serve_one();
  asio::awaitable<void> answer_and_close(int status, std::string_view extra_body);
};

asio::awaitable<bool> Connection::send(std::string_view a, std::string_view b, std::string_view c) {
  // The four pieces go out in one gathered write, without copying the body into out_. Empty pieces
  // do no harm. The views must stay valid until the awaited write completes.
  std::array<asio::const_buffer, 4> bufs{asio::buffer(out_), asio::buffer(a.data(), a.size()),
                                         asio::buffer(b.data(), b.size()), asio::buffer(c.data(), c.size())};
  error_code ec;
  co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  // Cleared on failure too: part of it may have gone out, so it must not be sent a second time.
  out_.clear();
  if (ec) {
    if (write_error_.empty())
      write_error_ = "write tcp " + local_ + "->" + remote_ + ": write: " +
                     (ec.category() == boost::system::system_category() ? errno_text(ec.value()) : ec.message());
    co_return false;
  }
  co_return true;
}

// Waits for input; an idle connection holds no read buffer.
// Hands the buffered input to the parser and drops what it took.
error_code Connection::feed(Parser& p) {
  error_code ec;
  auto d = buf_.data();
  std::size_t n = 0;
  try {
    n = p.put(asio::buffer(d.data(), d.size()), ec);
  } catch (const std::length_error&) {
    // One field value (or trailer) beyond what the header store can hold,
    // 64 KiB: refused like an oversized header.
    ec = beast::http::error::header_limit;
  }
  // Input the parser did not take stays in the buffer and is offered again, together with newly
  // read bytes, on the next call. After the exception n is still 0, so nothing is dropped.
  buf_.consume(n);
  return ec;
}

// Reads more input; waits for it first unless the socket is known to be
// readable.
asio::awaitable<bool> Connection::fill(bool ready) {
  // Pending answers leave before the coroutine waits, otherwise a client that waits for its answer
  // before sending more would stall the connection.
  if (!out_.empty())
    if (!co_await send()) co_return false;
  error_code ec;
  if (buf_.size() == 0 && !ready) {
    buf_.clear();
    buf_.shrink_to_fit();
    co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  // Small input is topped up to 16 KiB: with 1000 bytes held, room for 15384 more is made. From
  // 16384 bytes on, each read may bring 64 KiB, which suits long headers and bodies.
  auto space = buf_.prepare(buf_.size() < 16384 ? 16384 - buf_.size() : 65536);
  std::size_t n = co_await sock_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
  // An orderly close by the peer arrives as an error as well, so false means both end of input and
  // failure.
  if (ec) co_return false;
  buf_.commit(n);
  co_return true;
}

// For requests refused before a handler runs. The body repeats the status, as in "400 Bad Request:
// missing required Host header". No length is sent; the close marks its end. Answers to earlier
// pipelined requests still in out_ go first.
asio::awaitable<void> Connection::answer_and_close(int status, std::string_view extra_body) {
  append_status_line(out_, status);
  out_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  append_number(out_, status);
  out_ += ' ';
  out_ += status_text(status);
  out_ += extra_body;
  co_await send();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
}

asio::awaitable<Result<void>> ConnWriter::write(std::string_view data) {
  // Writing body data without a status implies 200, and from here on write_header can no longer
  // change it.
  if (status_ == 0) status_ = 200;
  if (failed_) co_return fail(failure_);
  written_ += data.size();
  if (!committed_) {
    // Small bodies wait here so that finish() can send an exact Content-Length. A total of 2048
    // bytes is still held; byte 2049 commits the response to streaming.
    if (held_.size() + data.size() <= 2048) {
      held_.append(data);
      co_return Result<void>{};
    }
    // Too much to hold back: send the header now, without a length.
    committed_ = true;
    // With the length unknown, HTTP/1.1 uses chunks, while HTTP/1.0 has none and marks the end of
    // the body by closing. This must be settled before append_head, which writes the matching
    // fields.
    if (!head_) {
      if (http10_) {
        close_after_ = true;
      } else {
        chunked_ = true;
      }
    }
    // Has to run before held_ is emptied, because the content type is sniffed from the held bytes
    // followed by the new data.
    append_head(conn_.out_, false, 0, data);
    std::string first;
    first.swap(held_);
    // A HEAD answer consists of the header alone, so the held bytes are dropped.
    if (head_) {
      if (!co_await conn_.send()) {
        failed_ = true;
        failure_ = conn_.write_error_;
        co_return fail(failure_);
      }
      co_return Result<void>{};
    }
    if (chunked_) {
      std::string size_line;
      char num[24];
      // Held and new bytes form one chunk: 2000 held plus 100 new give 2100, written in hex as
      // "834".
      auto r = std::to_chars(num, num + sizeof num, first.size() + data.size(), 16);
      size_line.assign(num, r.ptr);
      size_line += "\r\n";
      conn_.out_ += size_line;
      conn_.out_ += first;
      if (!co_await conn_.send(data, "\r\n")) {
        failed_ = true;
        failure_ = conn_.write_error_;
        co_return fail(failure_);
      }
    } else {
      conn_.out_ += first;
      if (!co_await conn_.send(data)) {
        failed_ = true;
        failure_ = conn_.write_error_;
        co_return fail(failure_);
      }
    }
    co_return Result<void>{};
  }
  // An empty write must not become a chunk, since a chunk of size zero ends the body.
  if (head_ || data.empty()) co_return Result<void>{};
  bool ok;
  if (chunked_) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, data.size(), 16);
    std::string size_line(num, r.ptr);
    size_line += "\r\n";
    // The size line lives in this coroutine's frame, so its view stays valid while the send is
    // suspended.
    ok = co_await conn_.send(size_line, data, "\r\n");
  } else {
    ok = co_await conn_.send(data);
  }
  if (!ok) {
    failed_ = true;
    failure_ = conn_.write_error_;
    co_return fail(failure_);
  }
  co_return Result<void>{};
}

// `more` is body data beyond what was held back, for sniffing.
void ConnWriter::append_head(std::string& out, bool with_length, std::size_t length, std::string_view more) {
  int status = this->status();
  append_status_line(out, status);
  bool has_ct = false;
  for (const auto& [name, value] : header_.fields()) {
    // Framing and date are the server's own business. Copying these fields from the handler could
    // contradict the length or chunking chosen below, or repeat the date.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Date")) continue;
    if (iequals(name, "Connection")) {
      // The handler's Connection field is not copied; only a "close" in it counts, and the line is
      // written further down from the final decision.
      if (has_token(value, "close")) close_after_ = true;
      continue;
    }
    if (iequals(name, "Content-Type")) has_ct = true;
    append_field(out, name, value);
  }
  // Responses with 1xx, 204 and 304 have no body, so they get neither a sniffed type nor a length.
  bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
  std::string sample_buf;
  std::string_view sample = held_;
  // The sample is at most 512 bytes when joined from both parts: with 300 bytes held, 212 are
  // taken from the new data.
  if (held_.size() < 512 && !more.empty()) {
    sample_buf = held_;
    sample_buf.append(more.substr(0, 512 - held_.size()));
    sample = sample_buf;
  }
  if (!has_ct && body_allowed && !sample.empty()) {
    const Sniffer& sniff = conn_.sniffer();
    std::string_view type = sniff ? sniff(sample) : std::string_view("application/octet-stream");
    append_field(out, "Content-Type", type);
  }
  if (with_length && body_allowed) {
    // HEAD: a length only when the handler wrote something.
    if (!head_ || length > 0) {
      out += "Content-Length: ";
      append_number(out, length);
      out += "\r\n";
    }
  } else if (chunked_) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // Comes after the field loop and before the Connection line, so that wishes of client and
  // handler are both included.
  if (!keep_alive_) close_after_ = true;
  if (close_after_) {
    // HTTP/1.0 closes by default and needs no line for it, but has to be told when the connection
    // stays open. HTTP/1.1 is the other way round.
    if (!http10_) out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += date_line();
  out += "\r\n";
}

// Only appends; serve_one decides when to send. A response never committed is complete in held_
// and gets its exact length, while a chunked one needs the zero-size chunk to end it.
void ConnWriter::finish(std::string& out) {
  if (!committed_) {
    committed_ = true;
    append_head(out, true, held_.size());
    if (!head_) out += held_;
    held_.clear();
  } else if (chunked_ && !failed_) {
    out += "0\r\n\r\n";
  }
}

const Sniffer& Connection::sniffer() const { return srv_.opts.sniff; }

// One request: its header, the handler, its answer and the dropping of its
// body. False when the connection is done with.
asio::awaitable<bool> Connection::serve_one() {
  const auto& opts = srv_.opts;
  // A parser handles one message only, so each request gets a new one; buf_ carries the leftover
  // input across.
  Parser p;
  p.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
  // Beast's own body limit is switched off because the discard loop applies max_discard_body
  // itself.
  p.body_limit(boost::none);
  // Without eager parsing the parser stops at the end of the header, so the handler can run before
  // the body has arrived.
  p.eager(false);

  // Read the request line and header.
  bool first = true;
  for (;;) {
    if (buf_.size() > 0) {
      error_code ec = feed(p);
      if (!ec && p.is_header_done()) break;
      if (ec == beast::http::error::need_more) {
        if (!first && buf_.size() > opts.max_header_bytes) {
          co_await answer_and_close(431, "");
          co_return false;
        }
      } else if (ec == beast::http::error::header_limit) {
        co_await answer_and_close(431, "");
        co_return false;
      } else if (ec) {
        co_await answer_and_close(400, "");
        co_return false;
      } else if (p.is_header_done()) {
        break;
      }
    }
    // Only the first read skips the separate wait, since run() has already seen the socket become
    // readable. Later reads with an empty buffer wait first and give up its memory.
    bool ready = first;
    first = false;
    if (!co_await fill(ready)) {
      error_code ec;
      sock_.close(ec);
      co_return false;
    }
  }

  auto& msg = p.get();
  Request req;
  req.method.assign(msg.method_string().data(), msg.method_string().size());
  req.target.assign(msg.target().data(), msg.target().size());
  req.version = msg.version() >= 11 ? 11 : 10;
  req.remote = remote_;
  // Points into the parser's message, so the request is valid only while this frame and its parser
  // live.
  req.fields = &msg.base();
  bool connect = req.method == "CONNECT";

  // HTTP/1.1 needs exactly one Host.
  auto hosts = msg.count(beast::http::field::host);
  // HTTP/1.0 may omit Host, but two or more are refused for either version.
  if ((msg.version() >= 11 && hosts == 0) || hosts > 1) {
    co_await answer_and_close(400, ": missing required Host header");
    co_return false;
  }
  // A body is framed by Content-Length or by chunked coding alone. Any
  // other transfer coding would leave the body to be read as the next
  // request, so such a request is refused and the connection closed.
  if (auto it = msg.find(beast::http::field::transfer_encoding); it != msg.end()) {
    std::string_view te(it->value().data(), it->value().size());
    while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
    while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
    if (!iequals(te, "chunked") || msg.count(beast::http::field::transfer_encoding) > 1) {
      co_await answer_and_close(501, ": unsupported transfer encoding");
      co_return false;
    }
  }
  if (!split_target(req, connect)) {
    co_await answer_and_close(400, "");
    co_return false;
  }

  bool keep_alive = msg.keep_alive();
  // With eager parsing off, a message without a body is complete as soon as its header is;
  // anything else still has a body to come.
  bool has_body = !p.is_done();
  bool expect_continue = false;
  if (auto it = msg.find(beast::http::field::expect); it != msg.end())
    expect_continue = iequals(std::string_view(it->value().data(), it->value().size()), "100-continue");
  // A client waiting for "100 Continue" gets the final answer instead; its
  // body may or may not follow, so the connection cannot be reused.
  if (expect_continue && has_body) keep_alive = false;

  bool head = req.method == "HEAD";
  ConnWriter w(*this, head, req.version == 10, keep_alive);

  // "OPTIONS *" asks about the server as a whole, so it is answered here and no handler sees it.
  if (req.target == "*" && req.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
    w.write_header(200);
    // Up to 4096 bytes of a body are read and dropped with the rest below.
  } else {
    try {
      // The handler may suspend. Request and writer stay in place, because this coroutine's frame
      // holds them until it returns.
      co_await opts.handler(w, req);
    } catch (const std::exception& e) {
      if (opts.log) opts.log("http: panic serving " + remote_ + ": " + e.what() + "\n" + backtrace_text());
      error_code ec;
      // After an exception the response may be half sent, so the socket is closed without
      // completing it. The client sees a broken answer rather than one that looks whole.
      sock_.close(ec);
      co_return false;
    } catch (...) {
      if (opts.log) opts.log("http: panic serving " + remote_ + ": unknown exception\n" + backtrace_text());
      error_code ec;
      sock_.close(ec);
      co_return false;
    }
  }
  if (!write_error_.empty()) {
    // The connection broke while the body went out.
    error_code ec;
    sock_.close(ec);
    co_return false;
  }
  w.finish(out_);
  // Read after finish(), which may only then have decided to close.
  bool close = w.must_close() || !keep_alive;

  // Drop the request body so the connection can serve the next request.
  if (!close && has_body) {
    // Lets the parser run on through the body; DiscardBody counts the bytes and stores none.
    p.eager(true);
    for (;;) {
      if (buf_.size() > 0) {
        error_code ec = feed(p);
        if (ec && ec != beast::http::error::need_more) {
          close = true;
          break;
        }
        if (p.is_done()) break;
      }
      // Beyond the limit, closing is cheaper than reading on. The count grows by whole reads, so
      // it can pass the limit by some bytes before it is noticed.
      if (p.get().body().seen > opts.max_discard_body) {
        close = true;
        break;
      }
      // The finished answer is still in out_, and fill() sends it before reading, so the client
      // gets it even while it is uploading.
      if (!co_await fill()) {
        error_code ec;
        sock_.close(ec);
        co_return false;
      }
    }
  }

  if (close) {
    co_await send();
    error_code ec;
    // The sending side is shut down after the last bytes, then the socket is released.
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sock_.close(ec);
    co_return false;
  }
  // Pipelined requests already read are answered before anything is sent,
  // so a batch of them costs one write; the output is flushed before the
  // connection waits for input.
  if (out_.size() > 65536 || buf_.size() == 0) {
    if (!co_await send()) {
      error_code ec;
      sock_.close(ec);
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    if (buf_.size() == 0) {
      // Idle between requests: send what is pending, then hold no buffers
      // while waiting, so that an idle connection costs little memory. The
      // request's own state lives in serve_one's frame, made per request.
      if (!out_.empty() && !co_await send()) break;
      buf_.clear();
      buf_.shrink_to_fit();
      // A large response leaves a large capacity behind, and clear() would keep it. Swapping with
      // an empty string releases it, while up to 4096 bytes are kept for reuse.
      if (out_.capacity() > 4096) std::string().swap(out_);
      error_code ec;
      co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // False means that serve_one has already closed the socket, so the close below is skipped.
    if (!co_await serve_one()) co_return;
  }
  error_code ec;
  sock_.close(ec);
}

// Tells errors that may pass, such as running out of descriptors or a client that left before
// being accepted, from those that end the accept loop. The numbers mean errno values only in the
// system category, hence the first test.
bool temporary_accept_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPERM:
      return true;
    default:
      return false;
  }
}

unsigned worker_count(unsigned requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not those of the machine: bound to 2 of 16, it starts
  // 2 loops. If the call fails, the hardware count serves, and at least one loop is made.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

asio::awaitable<void> Server::Impl::session(tcp::socket sock) {
  // The connection lives in this coroutine's frame and is destroyed with it, which also frees its
  // buffers.
  Connection c(*this, std::move(sock));
  // An exception from outside the handler, for example while parsing, ends this connection only
  // and leaves the loop running for the others.
  try {
    co_await c.run();
  } catch (const std::exception& e) {
    if (opts.log) opts.log("http: panic serving " + c.remote() + ": " + e.what() + "\n" + backtrace_text());
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

// Binds and listens but starts no thread, so port() and threads() already answer before serve()
// and connections can queue in the kernel.
Result<std::unique_ptr<Server>> Server::listen(ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  const std::string& addr = impl->opts.addr;
  // The last colon separates the port, so colons within the host part stay with the host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  // The port: decimal digits with at most a leading "+", in 0..65535.
  std::string_view digits = port_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned long port = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + unsigned(c - '0');
    // Tested after every digit, so the number cannot overflow however long the text is: "70000"
    // fails at its fifth digit.
    if (port > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return fail("listen tcp: address " + port_text + ": invalid port");

  error_code ec;
  auto& acc = impl->acceptor;
  asio::ip::address bind_addr;
  if (host.empty()) {
    // An empty host means all interfaces. One IPv6 socket with v6_only off takes IPv4 clients too;
    // where IPv6 cannot be opened, a plain IPv4 socket is used.
    acc.open(tcp::v6(), ec);
    if (!ec) {
      acc.set_option(asio::ip::v6_only(false), ec);
      bind_addr = asio::ip::address_v6::any();
      impl->listen_name = "[::]";
    } else {
      acc.open(tcp::v4(), ec);
      bind_addr = asio::ip::address_v4::any();
      impl->listen_name = "0.0.0.0";
    }
  } else {
    // No name is looked up: apart from "localhost", the host must be a numeric address.
    bind_addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return fail("listen tcp " + addr + ": lookup " + host + ": no such host");
    acc.open(bind_addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
    impl->listen_name = host;
  }
  if (ec) return fail("listen tcp " + addr + ": socket: " + errno_text(ec.value()));
  // Must precede bind to have effect. It allows a restart while old connections on the port are
  // still in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(tcp::endpoint(bind_addr, static_cast<unsigned short>(port)), ec);
  if (ec) return fail("listen tcp " + addr + ": bind: " + errno_text(ec.value()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + addr + ": listen: " + errno_text(ec.value()));
  // The port is read back from the socket, because port 0 lets the system choose one.
  impl->listen_name += ":" + std::to_string(acc.local_endpoint().port());

  unsigned n = worker_count(impl->opts.threads);
  for (unsigned i = 0; i < n; ++i) impl->loops.push_back(std::make_unique<asio::io_context>(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t Server::threads() const { return impl_->loops.size(); }

// Blocks the calling thread in accept until stop() is called or a lasting error occurs, and
// returns the reason.
Error Server::serve() {
  auto& im = *impl_;
  for (auto& loop : im.loops) {
    im.threads.emplace_back([ctx = loop.get()] {
      // Without the guard run() would return at once on a loop that has no connection yet, and
      // later sockets given to it would never be served.
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  Error result{"http: Server closed"};
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(im.accept_ctx);
  for (;;) {
    if (im.stopping.load()) break;
    auto& loop = *im.loops[im.next++ % im.loops.size()];
    // The socket is tied to its loop before the accept, so its later operations complete on that
    // loop's thread.
    tcp::socket sock(loop);
    error_code ec;
    im.acceptor.accept(sock, ec);
    // stop() wakes the blocked accept by shutting the listener down, which shows up as an error.
    // Testing the flag first makes that count as a normal close.
    if (im.stopping.load()) break;
    if (ec) {
      if (temporary_accept_error(ec)) {
        // Repeated failures wait 5, 10, 20 ms and so on up to 640 ms, then one second each time. A
        // successful accept resets the delay.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        if (im.opts.log)
          im.opts.log(fd::format("http: Accept error: %v; retrying in %v",
                                 {"accept tcp " + im.listen_name + ": accept4: " + errno_text(ec.value()), delay}));
        std::this_thread::sleep_for(delay);
        continue;
      }
      result = Error{"accept tcp " + im.listen_name + ": accept4: " + errno_text(ec.value())};
      break;
    }
    delay = std::chrono::milliseconds(0);
    // The session coroutine owns the socket from here on and runs on the loop's thread, while this
    // thread goes back to accepting.
    asio::co_spawn(loop, im.session(std::move(sock)), asio::detached);
  }
  return result;
}

void Server::start() {
  // The reason returned by serve() is dropped here; a caller that needs it calls serve() directly.
  // The thread uses this object, and stop() joins it.
  impl_->serve_thread = std::thread([this] { serve(); });
}

void Server::stop() {
  // The exchange lets only the first caller go on, so an explicit stop followed by the destructor
  // does the work once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  error_code ec;
  // Cancelling ends asynchronous operations only. The accept in serve() is a blocking call, and
  // the shutdown of the listening socket is what wakes it.
  impl_->acceptor.cancel(ec);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The accept thread is joined first, because it adds to the thread list and spawns sessions on
  // the loops that are stopped next.
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  // A stopped loop returns from run() despite its work guard. Open connections are not drained:
  // their coroutines are simply not resumed.
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

}  // namespace fd::http
