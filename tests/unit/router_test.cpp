// links: fd_router
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/router.hpp"
#include "platform/url.hpp"

namespace {

using namespace fd::http;
namespace asio = boost::asio;
using Values = std::vector<std::pair<std::string, std::string>>;

// Records what a handler or the router wrote. Headers are captured as they
// stood when the status was written, as a real connection would send them.
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  // Only the first status counts. Later calls return early, so headers set after it show up in
  // header_ but not in sent_. A status of 0 means that nothing has been written yet.
  void write_header(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  // A body written without a status implies 200; after an explicit status the call changes
  // nothing. The status is recorded before the failure check, so a failing write still leaves a
  // status and its headers behind, with an empty body.
  asio::awaitable<fd::Result<void>> write(std::string_view data) override {
    write_header(200);
    if (fail_writes) co_return fd::fail("write: broken pipe");
    body += data;
    co_return fd::Result<void>{};
  }

  int status() const { return status_; }
  // Returns nullopt for a header that was not sent, which the tests must tell apart from one sent
  // with an empty value.
  std::optional<std::string> sent(std::string_view name) const {
    if (const std::string* v = sent_.get(name)) return *v;
    return std::nullopt;
  }

  // Makes write() report an error after the status is recorded, like a client that hangs up before
  // the body.
  bool fail_writes = false;
  std::string body;

 private:
  Header header_, sent_;
  int status_ = 0;
};

// A request as the HTTP server hands it over for a target as sent.
Request make_request(std::string method, std::string target, unsigned version = 11) {
  Request r;
  r.method = std::move(method);
  // Copied, not moved, because the target is still taken apart below.
  r.target = target;
  r.version = version;
  // These targets have no path, so raw_path, path and query stay empty and the router has to cope
  // with that.
  if (target == "*" || target.empty() || target.front() != '/') return r;  // "*" or authority form
  // The first "?" splits the target: "/a?x=1" gives raw_path "/a" and query "x=1". Without one, q
  // is npos and substr takes the whole target.
  const auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  // Both forms are kept because decoding loses information: "/a%2Fb" and "/a/b" have the same
  // decoded path but a different number of segments.
  r.path = fd::url::unescape(r.raw_path);
  return r;
}

// Runs serve() to its end on an io_context of its own. run() returns once the coroutine has
// finished, so the references to w and r stay valid for as long as it uses them.
void run(const Router& router, ResponseWriter& w, Request& r) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, router.serve(w, r), [&](std::exception_ptr e) { error = e; });
  io.run();
  // The completion handler only stores the exception. It is thrown again here so that it fails the
  // calling test instead of being lost.
  if (error) std::rethrow_exception(error);
}

// The service's two routes: "/" answers with the fallback redirect to a
// chosen target, "/{user}/{repo}/" records what it was given.
struct Service {
  // Both handlers capture this, so a Service has to stay where it was built: a copy's handlers
  // would still write to the first object. "/" is registered first, which gives it route index 0;
  // RouteIndexIsRegistrationOrder relies on that order.
  explicit Service(std::string fallback_target) : fallback(std::move(fallback_target)) {
    EXPECT_TRUE(router.handle("/", [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      ran = "root";
      co_await redirect(w, r, fallback, 307);
    }));
    EXPECT_TRUE(router.handle("/{user}/{repo}/", [this](ResponseWriter&, Request& r) -> asio::awaitable<void> {
      ran = "file";
      // A copy, because the request is a parameter of serve() and is gone by the time a test looks
      // at it.
      seen = r;
      co_return;
    }));
  }
  RecordingWriter serve(Request r) {
    RecordingWriter w;
    // Clearing ran lets "" mean that no handler ran for this request. seen is not cleared, so a
    // test must check ran before it reads seen.
    ran.clear();
    run(router, w, r);
    return w;
  }

  std::string fallback;
  Router router;
  std::string ran;  // "root", "file" or "" (the router answered itself)
  Request seen;     // the request as the file route got it
};

// An absolute target, so the redirect goes to the same place whichever path was asked for. Cases
// about resolving bring a relative target of their own.
constexpr const char* kFallback = "https://docs.example.org/start";

// ---------------------------------------------------------------------------
// Responses: the fallback redirect and the router's own redirects.

struct ResponseCase {
  const char* method;
  const char* target;
  // Handed to the Service of this case. A relative one is resolved against the request path, so
  // the expected location depends on both.
  const char* fallback;
  int status;
  const char* ran;           // handler that ran, "" for the router itself
  const char* location;
  const char* content_type;  // nullptr: no Content-Type at all
  // Only GET answers carry a body. HEAD gets the Content-Type without the body, and the other
  // methods get neither.
  const char* body;
};

// Two kinds of 301 come from the router itself. Cleaning works on the encoded text and keeps
// escapes: "/al%20ice//manual/" goes to "/al%20ice/manual/". Adding the slash starts from the
// decoded path: "/a%2Fb/r" becomes "/a/b/r/", and "/%2E%2E/manual" decodes to "/../manual" and
// ends as "/manual/". Both can meet in one answer: "/a/b/." is cleaned to "/a/b", which has two
// segments, so the client is sent straight to "/a/b/".
TEST(RouterResponses, FallbackAndCanonicalRedirects) {
  const char* fb = kFallback;
  const std::vector<ResponseCase> cases = {
      // The root route: every method, the query never carried over.
      {"GET", "/", fb, 307, "root", fb, "text/html; charset=utf-8",
       "<a href=\"https://docs.example.org/start\">Temporary Redirect</a>.\n\n"},
      {"GET", "/?x=1", fb, 307, "root", fb, "text/html; charset=utf-8",
       "<a href=\"https://docs.example.org/start\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/", fb, 307, "root", fb, "text/html; charset=utf-8", ""},
      {"POST", "/", fb, 307, "root", fb, nullptr, ""},
      {"DELETE", "/", fb, 307, "root", fb, nullptr, ""},
      // One segment, with or without a slash, is the root route's.
      {"GET", "/alice", fb, 307, "root", fb, "text/html; charset=utf-8",
       "<a href=\"https://docs.example.org/start\">Temporary Redirect</a>.\n\n"},
      {"POST", "/alice/", fb, 307, "root", fb, nullptr, ""},
      // Two segments get their trailing slash.
      {"GET", "/alice/manual", fb, 301, "", "/alice/manual/", "text/html; charset=utf-8",
       "<a href=\"/alice/manual/\">Moved Permanently</a>.\n\n"},
      {"GET", "/alice/manual?ref=main", fb, 301, "", "/alice/manual/?ref=main", "text/html; charset=utf-8",
       "<a href=\"/alice/manual/?ref=main\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/alice/manual", fb, 301, "", "/alice/manual/", "text/html; charset=utf-8", ""},
      {"PUT", "/alice/manual", fb, 301, "", "/alice/manual/", nullptr, ""},
      // Cleaning, on the encoded text.
      {"GET", "//x", fb, 301, "", "/x", "text/html; charset=utf-8", "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"POST", "/alice//manual/", fb, 301, "", "/alice/manual/", nullptr, ""},
      {"POST", "/alice/manual/guide/../intro.html", fb, 301, "", "/alice/manual/intro.html", nullptr, ""},
      {"POST", "/alice/manual/../../x", fb, 301, "", "/x", nullptr, ""},
      {"POST", "/alice/manual/./", fb, 301, "", "/alice/manual/", nullptr, ""},
      {"POST", "/alice//manual/?v=2", fb, 301, "", "/alice/manual/?v=2", nullptr, ""},
      {"POST", "/al%20ice//manual/", fb, 301, "", "/al%20ice/manual/", nullptr, ""},
      {"POST", "/a/.", fb, 301, "", "/a", nullptr, ""},
      {"POST", "/a/b/.", fb, 301, "", "/a/b/", nullptr, ""},  // cleaned to two segments: the subtree
      {"POST", "/x/..", fb, 301, "", "/", nullptr, ""},
      // Bytes a client may not send raw are encoded afresh, then cleaned.
      {"POST", "/a b//c/", fb, 301, "", "/a%20b/c/", nullptr, ""},
      // The trailing-slash target is built from the decoded path.
      {"POST", "/a%2Fb/r", fb, 301, "", "/a/b/r/", nullptr, ""},
      {"POST", "/%2E%2E/manual", fb, 301, "", "/manual/", nullptr, ""},
      {"POST", "/caf%c3%a9/manual", fb, 301, "", "/caf%C3%A9/manual/", nullptr, ""},
      {"POST", "//alice/manual?q=a%20b", fb, 301, "", "/alice/manual/?q=a%20b", nullptr, ""},
      // The fallback target: non-ASCII escaped in Location only, HTML
      // escaping in the body only.
      {"GET", "/", "https://docs.example.org/caf\xc3\xa9", 307, "root", "https://docs.example.org/caf%c3%a9",
       "text/html; charset=utf-8", "<a href=\"https://docs.example.org/caf\xc3\xa9\">Temporary Redirect</a>.\n\n"},
      {"GET", "/", "https://docs.example.org/?a=1&b='<\">'", 307, "root", "https://docs.example.org/?a=1&b='<\">'",
       "text/html; charset=utf-8",
       "<a href=\"https://docs.example.org/?a=1&amp;b=&#39;&lt;&#34;&gt;&#39;\">Temporary Redirect</a>.\n\n"},
      // A target without scheme and host becomes a path on this service.
      {"GET", "/", "httpdocs/", 307, "root", "/httpdocs/", "text/html; charset=utf-8",
       "<a href=\"/httpdocs/\">Temporary Redirect</a>.\n\n"},
      {"POST", "/alice/", "httpdocs/", 307, "root", "/alice/httpdocs/", nullptr, ""},
      {"POST", "/alice/?q=1", "../httpdocs/?from=x", 307, "root", "/httpdocs/?from=x", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " -> fallback " + c.fallback);
    // A new Service for each case, since the fallback is fixed when it is built.
    Service sv(c.fallback);
    RecordingWriter w = sv.serve(make_request(c.method, c.target));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(sv.ran, c.ran);
    EXPECT_EQ(w.sent("Location"), std::optional<std::string>(c.location));
    // The null pointer has to become nullopt first: building a std::string from it would be
    // undefined behaviour.
    EXPECT_EQ(w.sent("Content-Type"), c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    EXPECT_EQ(w.body, c.body);
  }
}

// ---------------------------------------------------------------------------
// What the file route gets.

struct FileCase {
  const char* method;
  const char* target;
  // The segment's value after decoding, so it may itself contain a slash or be "..".
  const char* user;
  const char* repo;
  // The path in the encoded form that was matched. It differs from the target when the client sent
  // bytes that had to be encoded first.
  const char* matched_path;
  const char* path;  // the decoded path, as it stays on the request
};

// The path is split at its literal slashes and each segment is decoded afterwards. "/a%2Fb/r/x"
// therefore has the segments "a%2Fb", "r" and "x", and user is "a/b"; splitting the decoded
// "/a/b/r/x" would give user "a" and repo "b". The pattern's trailing slash takes whatever follows
// the second segment, including nothing.
TEST(RouterFileRoute, ValuesAndMatchedPath) {
  const std::vector<FileCase> cases = {
      {"GET", "/alice/manual/", "alice", "manual", "/alice/manual/", "/alice/manual/"},
      {"GET", "/alice/manual/guide/intro.html", "alice", "manual", "/alice/manual/guide/intro.html",
       "/alice/manual/guide/intro.html"},
      {"GET", "/alice/manual/guide/", "alice", "manual", "/alice/manual/guide/", "/alice/manual/guide/"},
      // Three segments without a slash are not redirected.
      {"GET", "/alice/manual/guide", "alice", "manual", "/alice/manual/guide", "/alice/manual/guide"},
      // Every method.
      {"POST", "/alice/manual/guide/intro.html", "alice", "manual", "/alice/manual/guide/intro.html",
       "/alice/manual/guide/intro.html"},
      {"PATCH", "/alice/manual/", "alice", "manual", "/alice/manual/", "/alice/manual/"},
      {"BREW", "/alice/manual/", "alice", "manual", "/alice/manual/", "/alice/manual/"},
      // Encoded dots and slashes are ordinary characters to cleaning.
      {"GET", "/alice/manual/%2E%2E/x", "alice", "manual", "/alice/manual/%2E%2E/x", "/alice/manual/../x"},
      {"GET", "/a%2Fb/r/x", "a/b", "r", "/a%2Fb/r/x", "/a/b/r/x"},
      {"GET", "/%2E%2E/manual/x", "..", "manual", "/%2E%2E/manual/x", "/../manual/x"},
      {"GET", "/%2e/manual/", ".", "manual", "/%2e/manual/", "/./manual/"},
      // Values are decoded per segment; "+" stays; the matched path keeps
      // the client's own escapes.
      {"GET", "/a+b/r%2b%20x/", "a+b", "r+ x", "/a+b/r%2b%20x/", "/a+b/r+ x/"},
      {"GET", "/caf%c3%a9/manual/", "caf\xc3\xa9", "manual", "/caf%c3%a9/manual/", "/caf\xc3\xa9/manual/"},
      // Raw non-ASCII bytes are matched in their encoded form, not
      // redirected.
      {"GET", "/caf\xc3\xa9/manual/", "caf\xc3\xa9", "manual", "/caf%C3%A9/manual/", "/caf\xc3\xa9/manual/"},
      // CONNECT paths are not cleaned, so segments may be empty or dots.
      {"CONNECT", "/alice//manual/", "alice", "", "/alice//manual/", "/alice//manual/"},
      {"CONNECT", "/x/../y/", "x", "..", "/x/../y/", "/x/../y/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Service sv(kFallback);
    RecordingWriter w = sv.serve(make_request(c.method, c.target));
    // Fatal, because seen holds only default values if the file handler did not run.
    ASSERT_EQ(sv.ran, "file");
    // The file handler writes nothing, so a status other than 0 can only come from the router.
    EXPECT_EQ(w.status(), 0) << "the router must not answer itself";
    EXPECT_EQ(sv.seen.pattern, "/{user}/{repo}/");
    EXPECT_EQ(sv.seen.values, (Values{{"user", c.user}, {"repo", c.repo}}));
    EXPECT_EQ(sv.seen.path_value("user"), c.user);
    EXPECT_EQ(sv.seen.matched_path, c.matched_path);
    // Decoding may leave ".." in path, as in "/alice/manual/../x" from "%2E%2E". Cleaning has
    // already run on the encoded text by then and does not look at the decoded form.
    EXPECT_EQ(sv.seen.path, c.path);
    EXPECT_EQ(sv.seen.method, c.method);
  }
}

// The query reaches the handler without its "?", neither decoded nor split into parameters, and it
// is no part of matched_path.
TEST(RouterFileRoute, QueryIsPassedAsSent) {
  Service sv(kFallback);
  sv.serve(make_request("GET", "/alice/manual/x?ref=a%20b&y"));
  ASSERT_EQ(sv.ran, "file");
  EXPECT_EQ(sv.seen.query, "ref=a%20b&y");
  EXPECT_EQ(sv.seen.matched_path, "/alice/manual/x");
}

// ---------------------------------------------------------------------------
// Requests outside the path space: "*" and CONNECT authority form.

TEST(RouterSpecialTargets, StarIsRefused) {
  struct Case {
    const char* method;
    // Major and minor version as one number: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    // The HTTP/1.1 refusals announce that the connection closes; the HTTP/1.0 one is expected to
    // carry no such header.
    std::optional<std::string> connection;
  } cases[] = {
      {"GET", 11, "close"},
      {"POST", 11, "close"},
      {"GET", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " * HTTP/" + std::to_string(c.version));
    Service sv(kFallback);
    RecordingWriter w = sv.serve(make_request(c.method, "*", c.version));
    EXPECT_EQ(w.status(), 400);
    // The root route would take any path, so this shows that "*" is refused before a route is
    // chosen.
    EXPECT_EQ(sv.ran, "");
    EXPECT_EQ(w.sent("Connection"), c.connection);
    EXPECT_EQ(w.sent("Location"), std::nullopt);
    EXPECT_EQ(w.body, "");
  }
}

// CONNECT skips cleaning but can still be redirected by the router. The authority form leaves the
// path empty and is sent to "/", while "/alice/manual" gets its trailing slash as with any other
// method.
TEST(RouterSpecialTargets, ConnectRedirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"docs.example.org:443", "/"},        // authority form: no path at all
      {"/alice/manual", "/alice/manual/"},  // the subtree redirect still applies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Service sv(kFallback);
    RecordingWriter w = sv.serve(make_request("CONNECT", c.target));
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(sv.ran, "");
    EXPECT_EQ(w.sent("Location"), c.location);
    // The router's redirects add a Content-Type for GET and HEAD only, so CONNECT gets none.
    EXPECT_EQ(w.sent("Content-Type"), std::nullopt);
  }
}

// "/./" counts as a single segment named ".", which only the root route accepts. The 307 is that
// handler's answer; a redirect by the router would be a 301 with no handler run.
TEST(RouterSpecialTargets, ConnectIsNotCleaned) {
  Service sv(kFallback);
  // "/./" would be cleaned to "/" and redirected; CONNECT takes it as sent.
  RecordingWriter w = sv.serve(make_request("CONNECT", "/./"));
  EXPECT_EQ(sv.ran, "root");
  EXPECT_EQ(w.status(), 307);
}

// ---------------------------------------------------------------------------
// Header injection: control bytes never reach Location raw.

TEST(RouterRedirectSafety, ControlBytesInRelativeTargetAreEscaped) {
  // The target has to be relative: only then is the request path, with its decoded line break,
  // copied into Location.
  Service sv("httpdocs/");
  RecordingWriter w = sv.serve(make_request("GET", "/%0D%0ASet-Cookie:%20x=1/"));
  EXPECT_EQ(sv.ran, "root");
  EXPECT_EQ(w.status(), 307);
  const auto location = w.sent("Location");
  // Fatal, because the optional is dereferenced below.
  ASSERT_TRUE(location);
  EXPECT_EQ(location->find_first_of("\r\n"), std::string::npos);
  // The directory of the decoded path is "/", CR, LF, "Set-Cookie: x=1/", and the target is
  // appended to it. CR and LF come out as "%0d%0a", while the space is printable ASCII and stays.
  EXPECT_EQ(*location, "/%0d%0aSet-Cookie: x=1/httpdocs/");
  // The body shows the same target with CR and LF unescaped: HTML escaping does not touch them,
  // and here they are only text after the headers.
  EXPECT_EQ(w.body, "<a href=\"/\r\nSet-Cookie: x=1/httpdocs/\">Temporary Redirect</a>.\n\n");
}

TEST(RouterRedirectSafety, LocationEscape) {
  // Bytes outside printable ASCII become "%" and two lower-case hex digits. "%" itself is left
  // alone, so an existing "%41" is not encoded twice. The explicit length of 10 is needed because
  // that string ends in a NUL byte, where a plain literal would be cut short.
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.example/x?y=1&z=%41 b", "https://a.example/x?y=1&z=%41 b"},  // printable ASCII unchanged
      {"/caf\xc3\xa9", "/caf%c3%a9"},
      {std::string("/a\r\nb\tc\x7f\x01\0", 10), "/a%0d%0ab%09c%7f%01%00"},
      {"\x80\xff", "%80%ff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(location_escape(in), out) << in;
}

// ---------------------------------------------------------------------------
// The redirect routine on its own.

TEST(Redirect, FailedFileRequestWithRelativeTarget) {
  RecordingWriter w;
  Request r = make_request("GET", "/alice/manual/guide/intro.html");
  asio::io_context io;
  // asio::detached drops an exception from the coroutine, so the test judges only by what the
  // writer recorded. WriteErrorIsIgnored passes a handler instead because it has to see the
  // exception.
  asio::co_spawn(io, redirect(w, r, "httpdocs/", 307), asio::detached);
  io.run();
  EXPECT_EQ(w.status(), 307);
  // The last segment, "intro.html", is replaced by the target, as a browser resolves a relative
  // link.
  EXPECT_EQ(w.sent("Location"), "/alice/manual/guide/httpdocs/");
}

// Targets and statuses that change from one call to the next on the same
// thread: each answer is the one for its own target.
TEST(Redirect, EachCallUsesItsOwnTarget) {
  struct Case {
    std::string target;
    int status;
    std::string location, body;
  } cases[] = {
      {"https://a.example/", 307, "https://a.example/", "<a href=\"https://a.example/\">Temporary Redirect</a>.\n\n"},
      {"https://b.example/?x=1&y", 307, "https://b.example/?x=1&y",
       "<a href=\"https://b.example/?x=1&amp;y\">Temporary Redirect</a>.\n\n"},
      {"https://b.example/?x=1&y", 301, "https://b.example/?x=1&y",
       "<a href=\"https://b.example/?x=1&amp;y\">Moved Permanently</a>.\n\n"},
      {"rel/", 307, "/dir/rel/", "<a href=\"/dir/rel/\">Temporary Redirect</a>.\n\n"},
      {"https://a.example/", 307, "https://a.example/", "<a href=\"https://a.example/\">Temporary Redirect</a>.\n\n"},
  };
  // The second round brings each target back after others have been served. Neighbouring cases
  // share a target and differ only in status, so an answer reused by target alone would show the
  // wrong status text.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      RecordingWriter w;
      Request r = make_request("GET", "/dir/page");
      asio::io_context io;
      asio::co_spawn(io, redirect(w, r, c.target, c.status), asio::detached);
      io.run();
      EXPECT_EQ(w.status(), c.status) << c.target;
      EXPECT_EQ(w.sent("Location"), c.location) << c.target;
      EXPECT_EQ(w.body, c.body) << c.target;
    }
  }
}

// A Content-Type set beforehand is kept, and the redirect then writes no body, since its HTML
// would not fit the type. A Location set beforehand is replaced.
TEST(Redirect, KeepsExistingContentTypeAndWritesNoBody) {
  RecordingWriter w;
  w.header().set("Content-Type", "text/plain");
  w.header().set("Location", "/old");
  Request r = make_request("GET", "/x");
  asio::io_context io;
  asio::co_spawn(io, redirect(w, r, "/new", 302), asio::detached);
  io.run();
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.sent("Location"), "/new");
  EXPECT_EQ(w.sent("Content-Type"), "text/plain");
  EXPECT_EQ(w.body, "");
}

// The write fails when the 307 is already recorded, so the answer can no longer change. The
// coroutine must still end without an exception.
TEST(Redirect, WriteErrorIsIgnored) {
  RecordingWriter w;
  w.fail_writes = true;
  // GET matters here: other methods get no body, and the failing write would not be reached.
  Request r = make_request("GET", "/x");
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, redirect(w, r, kFallback, 307), [&](std::exception_ptr e) { error = e; });
  io.run();
  EXPECT_FALSE(error);
  EXPECT_EQ(w.status(), 307);
}

// A target with a scheme or host is returned as it is, dots included. Any other is joined to the
// request path's directory and cleaned, with the query set aside: "../x?y=/../z" from "/a/b/c"
// gives "/a/b/../x", then "/a/x", and the query comes back untouched. An empty request path counts
// as "/".
TEST(Redirect, ResolveTarget) {
  struct Case {
    const char* target;
    const char* request_path;
    const char* resolved;
  } cases[] = {
      {"https://a.example/x/../y", "/p/q", "https://a.example/x/../y"},  // absolute: unchanged
      {"//host.example/x/../y", "/p/q", "//host.example/x/../y"},        // host: unchanged
      {"mailto:someone", "/p/q", "mailto:someone"},                      // scheme: unchanged
      {"1a:b", "/p/q", "1a:b"},                                          // does not parse: unchanged
      {"httpdocs/", "/", "/httpdocs/"},
      {"httpdocs/", "/alice/manual/guide/intro.html", "/alice/manual/guide/httpdocs/"},
      {"x", "", "/x"},
      {"", "/a/b", "/a/"},
      {"?q=1", "/a/b", "/a/?q=1"},
      {"../x?y=/../z", "/a/b/c", "/a/x?y=/../z"},
      {"../../../x", "/a/b", "/x"},
      {"/a//b/./c/", "/z", "/a/b/c/"},
      {"/a/b/..", "/z", "/a"},
      {"/a/%2E%2E/b", "/z", "/a/%2E%2E/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_redirect_target(c.target, c.request_path), c.resolved)
        << c.target << " from " << c.request_path;
}

// Both quote characters become numeric references, and bytes such as CR and UTF-8 sequences pass
// through unchanged.
TEST(Redirect, HtmlEscape) {
  EXPECT_EQ(html_escape("a&b<c>d\"e'f\xc3\xa9\r"), "a&amp;b&lt;c&gt;d&#34;e&#39;f\xc3\xa9\r");
}

// ---------------------------------------------------------------------------
// Path pieces.

TEST(RouterPaths, CleanRequestPath) {
  // Segments are handled from left to right: in "/a/./b/../c/" the "." is dropped and ".." takes
  // "b" away again, leaving "/a/c/". A ".." at the root has nothing to remove. The final slash
  // survives only if the input ends in one, so "/a/b/./" keeps it and "/a/b/." does not. Only
  // exact "." and ".." segments are special; "..." and "%2E%2E" are names like any other.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"///", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/../c/", "/a/c/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/..", "/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/%2E%2E/b", "/a/%2E%2E/b"},
      {"/a%2F..%2Fb/", "/a%2F..%2Fb/"},
      {"/.a/..b/", "/.a/..b/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_request_path(in), out) << in;
}

// A raw path that is valid as written is returned unchanged, which keeps "%2f" in lower case.
// Otherwise the decoded path is encoded afresh with upper-case digits: a raw space becomes "%20"
// and a raw \xc3\xa9 becomes "%C3%A9".
TEST(RouterPaths, EscapedPath) {
  struct Case {
    const char* raw;
    const char* decoded;
    const char* escaped;
  } cases[] = {
      {"/a/b%2fc/", "/a/b/c/", "/a/b%2fc/"},  // valid as written: kept, lower case too
      {"/!$&'()*+,;=:@[]~-._/", "/!$&'()*+,;=:@[]~-._/", "/!$&'()*+,;=:@[]~-._/"},
      {"/a b", "/a b", "/a%20b"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"/x\"y", "/x\"y", "/x%22y"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both fields are set by hand because escaped_path() chooses between them.
    Request r;
    r.raw_path = c.raw;
    r.path = c.decoded;
    EXPECT_EQ(escaped_path(r), c.escaped) << c.raw;
  }
}

// ---------------------------------------------------------------------------
// The router with a richer table than the service's: ranking of segments,
// named rest wildcards and the generalised subtree redirect.

class RichRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The patterns overlap on purpose: "/a/b/c" alone fits "/a/{x}/c", "/{y}/b/{z}",
    // "/{user}/{repo}/" and "/".
    for (const char* p : {"/", "/static/", "/{user}/{repo}/", "/{user}/settings", "/files/{path...}", "/exact",
                          "/a/{x}/c", "/{y}/b/{z}"}) {
      // p is captured by value so that each handler reports its own pattern; the pointer stays
      // valid because it refers to a string literal. A refused pattern fails SetUp, and GoogleTest
      // then skips the test body.
      ASSERT_TRUE(router.handle(p, [this, p](ResponseWriter&, Request& r) -> asio::awaitable<void> {
        ran = p;
        seen = r;
        co_return;
      })) << p;
    }
  }
  Router router;
  std::string ran;
  Request seen;
};

// Patterns are compared segment by segment from the left, and a literal beats a wildcard at the
// first difference. For "/a/b/c" that makes "/a/{x}/c" win over "/{y}/b/{z}", although each has
// two segments in common with the path. A pattern without a trailing slash does not match a path
// that has one, so "/exact/" falls through to "/".
TEST_F(RichRouter, MoreSpecificSegmentWins) {
  struct Case {
    const char* target;
    const char* pattern;
    Values values;
  } cases[] = {
      {"/static/x", "/static/", {}},                         // literal beats {user}
      {"/static/x/y/", "/static/", {}},                      // literal beats {user}/{repo}/
      {"/bob/settings", "/{user}/settings", {{"user", "bob"}}},
      {"/bob/settings/", "/{user}/{repo}/", {{"user", "bob"}, {"repo", "settings"}}},
      {"/files/", "/files/{path...}", {{"path", ""}}},
      {"/files/a%2Fb/c%20d", "/files/{path...}", {{"path", "a/b/c d"}}},
      {"/exact", "/exact", {}},
      {"/exact/", "/", {}},                                  // a plain pattern takes no trailing slash
      {"/a/b/c", "/a/{x}/c", {{"x", "b"}}},                  // leftmost literal decides
      {"/q/b/c", "/{y}/b/{z}", {{"y", "q"}, {"z", "c"}}},
      {"/q/b/", "/{user}/{repo}/", {{"user", "q"}, {"repo", "b"}}},  // {z} takes no trailing slash
      {"/%73tatic/x", "/static/", {}},                       // literals compare decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = make_request("GET", c.target);
    // The decision is checked by itself first; run() then sends the same request through serve()
    // to see which handler gets it.
    const auto d = router.route(r);
    ASSERT_EQ(d.kind, Router::Decision::Kind::Route);
    RecordingWriter w;
    run(router, w, r);
    EXPECT_EQ(ran, c.pattern);
    EXPECT_EQ(seen.pattern, c.pattern);
    EXPECT_EQ(seen.values, c.values);
  }
}

// A path is redirected when adding a slash makes it end exactly at the trailing slash of the
// winning pattern. "/bob/repo/" ends at "/{user}/{repo}/", so "/bob/repo" is redirected.
// "/static/x/" would fit that pattern too, but the literal "static" wins, and there "x/" is part
// of the rest, so nothing is redirected.
TEST_F(RichRouter, SubtreeRedirect) {
  struct Case {
    const char* target;
    const char* location;  // nullptr: no redirect
  } cases[] = {
      {"/static", "/static/"},
      {"/files", "/files/"},
      {"/bob/repo", "/bob/repo/"},
      {"/bob/settings", nullptr},  // matched exactly by "/{user}/settings"
      {"/exact", nullptr},
      {"/a/b", "/a/b/"},           // "/{user}/{repo}/", the rich patterns aside
      {"/bob", nullptr},           // "/" takes "/bob/" only as its rest
      {"/static/x", nullptr},      // "/static/x/" would go to "/static/" as its rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = make_request("GET", c.target);
    const auto d = router.route(r);
    // Only a redirect has a location to compare; the other cases must resolve to a route directly.
    if (c.location) {
      EXPECT_EQ(d.kind, Router::Decision::Kind::Redirect);
      EXPECT_EQ(d.location, c.location);
    } else {
      EXPECT_EQ(d.kind, Router::Decision::Kind::Route);
    }
  }
}

// Without a "/" pattern nothing takes the unmatched paths, so the router answers 404 with a plain
// text body.
TEST(RouterTable, NotFoundWithoutRoot) {
  Router router;
  ASSERT_TRUE(router.handle("/only/", [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }));
  RecordingWriter w;
  Request r = make_request("GET", "/elsewhere");
  run(router, w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sent("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "404 page not found\n");
}

// The index counts registrations from 0, whatever the ranking of the patterns. Service registers
// "/" first and "/{user}/{repo}/" second, and "/a" has one segment, so it goes to route 0.
TEST(RouterTable, RouteIndexIsRegistrationOrder) {
  Service sv(kFallback);
  Request file = make_request("GET", "/a/b/");
  Request root = make_request("GET", "/a");
  EXPECT_EQ(sv.router.route(file).route, 1);
  EXPECT_EQ(sv.router.route(root).route, 0);
}

TEST(RouterTable, RejectsMalformedAndDuplicatePatterns) {
  auto noop = [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; };
  const char* malformed[] = {
      "", "a", "a/", "/a//b", "//", "/{", "/{}", "/{a", "/a{b}", "/{a}x", "/x}", "/{a...}/b",
      "/{a...}/", "/{...}", "/{1a}", "/{a-b}", "/{a}/{a}", "/{a}/{a...}", "/%zz", "/a%2",
  };
  for (const char* p : malformed) {
    // A new router for each pattern, so that a refusal is due to the pattern itself and not to a
    // clash with an earlier one.
    Router router;
    const auto res = router.handle(p, noop);
    EXPECT_FALSE(res) << p;
    if (!res) {
      EXPECT_FALSE(res.error().text.empty()) << p;
    }
  }

  // From here on one router is shared and the order matters: "/{a}/x/" has to be in the table
  // before the patterns that clash with it are tried.
  Router router;
  EXPECT_FALSE(router.handle("/x", Handler{})) << "a missing handler";
  ASSERT_TRUE(router.handle("/{a}/x/", noop));
  EXPECT_FALSE(router.handle("/{a}/x/", noop));
  EXPECT_FALSE(router.handle("/{b}/x/", noop)) << "wildcard names do not make a pattern different";
  EXPECT_FALSE(router.handle("/{b}/x/{rest...}", noop)) << "a named rest is the same as the trailing slash";
  // "%78" decodes to "x", which makes this the same pattern as "/{a}/x/".
  EXPECT_FALSE(router.handle("/{b}/%78/", noop)) << "literals compare decoded";
  // Differing only in the trailing slash is enough to be a separate pattern: this one matches a
  // single path shape, the other a whole subtree.
  EXPECT_TRUE(router.handle("/{a}/x", noop));
  EXPECT_TRUE(router.handle("/{a}/y/", noop));
  // Overlap is allowed as long as the patterns are not the same. "/q/x/" fits this one and
  // "/{a}/x/", and the literal decides between them.
  EXPECT_TRUE(router.handle("/{a}/{b}/", noop));
  EXPECT_TRUE(router.handle("/", noop));
  EXPECT_FALSE(router.handle("/", noop));
}

}  // namespace
