// links: fd_client fd_text fd_url support_fake_forge
// The HTTP client's settings from the environment: proxies and trusted
// roots. The client reads them once per process, so every case runs its
// fetches in a forked child with its own environment; the fake forges stay
// in the parent, which looks at what they received.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/http/client.hpp"
#include "support/fake_forge.hpp"

namespace fd::http {
namespace {

using fd::test::CannedResponse;
using fd::test::FakeForge;
using fd::test::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using EnvList = std::vector<std::pair<std::string, std::string>>;

// One fetch on a fresh loop, described as "STATUS BODY" or "error: TEXT".
std::string describe_fetch(const std::string& url) {
  asio::io_context io;
  // A loop that runs out of work before the handler fires leaves this text in place, so the
  // comparison in the test names the problem.
  std::string out = "not finished";
  ClientRequest req{"GET", url, {}};
  // The exception is tested first, since r holds no outcome of the fetch when the coroutine threw.
  asio::co_spawn(io, fetch(std::move(req)), [&](std::exception_ptr e, Result<ClientResponse> r) {
    if (e) out = "exception";
    else if (r) out = std::to_string(r->status) + " " + r->body;
    else out = "error: " + r.error().text;
  });
  io.run();
  return out;
}

// Runs `body` in a child process whose environment holds none of the
// client's variables except those in `env`, and returns what it returned.
std::string in_child(const EnvList& env, const std::function<std::string()>& body) {
  // The pipe carries the child's string back: p[0] is the end the parent reads, p[1] the end the
  // child writes.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  // The child starts with a copy of the parent's memory, so `body` may use what it captured by
  // reference, but nothing it changes there reaches the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      ::unsetenv(name);
    // The last argument overwrites, so the later pair wins if a name comes twice. An empty value
    // leaves the variable set but empty, which is not the same as unset.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // The child leaves through _exit below, so its copies of the fixture and of the test
    // framework's state are not torn down a second time.
    std::string out = body();
    // write may take fewer bytes than it was offered, so the loop goes on from the offset reached.
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // read reports the end only when no write end is open any more. That is why the parent has
  // closed its own p[1] first: with it open, this loop would never finish.
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  // The child is reaped only after the pipe is drained. Waiting first could block both sides, the
  // child in a write to a full pipe and the parent in waitpid.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The mark makes an exact comparison fail even if the whole text arrived before the child went
  // wrong.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child died]";
  return out;
}

std::string fetch_in_child(const EnvList& env, const std::string& url) {
  return in_child(env, [&] { return describe_fetch(url); });
}

CannedResponse answer(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Gives each request as "METHOD TARGET". The target is kept as received, so it also tells a
// request written for a proxy (whole URL) from a direct one (path only).
std::vector<std::string> lines_of(const FakeForge& f) {
  std::vector<std::string> out;
  for (const auto& r : f.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
// choice back. Once the socket is closed, a connection to that port is refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The two forges answer with different bodies, so the text of a fetch tells which of them served
// it.
class ClientEnv : public ::testing::Test {
 protected:
  ClientEnv() {
    forge.respond([](const RecordedRequest&) { return answer(200, "direct"); });
    proxy.respond([](const RecordedRequest& r) {
      return r.method == "CONNECT" ? answer(403, "no tunnels") : answer(200, "via proxy");
    });
  }
  std::string local(const std::string& path) const {
    return "http://localhost:" + std::to_string(forge.port()) + path;
  }
  FakeForge forge;
  FakeForge proxy;
  // Stands for a proxy that must not be chosen: a fetch that tried it would end in an error.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
};

TEST_F(ClientEnv, ProxiesComeFromTheEnvironment) {
  struct Case {
    std::string name;
    EnvList env;
    bool via_proxy;
  };
  const std::string p = proxy.url();
  // Each decoy is chosen so that a wrong pick shows. In "upper case first" http_proxy is the dead
  // address, so "200 via proxy" comes back only if HTTP_PROXY wins; in "HTTPS_PROXY is for https"
  // a plain http fetch that used the variable would fail.
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, true},
      {"http_proxy", {{"http_proxy", p}}, true},
      {"upper case first", {{"HTTP_PROXY", p}, {"http_proxy", dead}}, true},
      {"empty upper case ignored", {{"HTTP_PROXY", ""}, {"http_proxy", p}}, true},
      {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "localhost"}}, false},
      {"no_proxy", {{"HTTP_PROXY", p}, {"no_proxy", "example.org,localhost"}}, false},
      {"NO_PROXY of another host", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.org"}}, true},
      {"NO_PROXY *", {{"HTTP_PROXY", p}, {"NO_PROXY", "*"}}, false},
      {"HTTPS_PROXY is for https", {{"HTTPS_PROXY", dead}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge.clear();
    proxy.clear();
    std::string got = fetch_in_child(c.env, local("/x"));
    if (c.via_proxy) {
      EXPECT_EQ(got, "200 via proxy");
      EXPECT_THAT(lines_of(proxy), ElementsAre("GET " + local("/x")));  // absolute form
      EXPECT_THAT(lines_of(forge), IsEmpty());
    } else {
      EXPECT_EQ(got, "200 direct");
      EXPECT_THAT(lines_of(forge), ElementsAre("GET /x"));
      EXPECT_THAT(lines_of(proxy), IsEmpty());
    }
  }
}

TEST_F(ClientEnv, HttpsGoesThroughHttpsProxyByConnect) {
  // No TLS is spoken in this test: the proxy answers CONNECT with 403, so the exchange ends before
  // a handshake with the forge could begin.
  const std::string target = "https://localhost:" + std::to_string(forge.port()) + "/x";
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(var);
    proxy.clear();
    // HTTP_PROXY leads nowhere, so the CONNECT recorded below can only come from the https
    // variable under test.
    std::string got = fetch_in_child({{var, proxy.url()}, {"HTTP_PROXY", dead}}, target);
    EXPECT_THAT(got, StartsWith("error: Get \"" + target + "\": "));  // the proxy refused
    EXPECT_THAT(lines_of(proxy), ElementsAre("CONNECT localhost:" + std::to_string(forge.port())));
  }
}

TEST_F(ClientEnv, ProxySettingsAreReadOnceAtTheFirstFetch) {
  // Both fetches share one child, because the settings live as long as the process. A client that
  // read them again would answer "200 direct" the second time.
  std::string got = in_child({{"HTTP_PROXY", proxy.url()}}, [&] {
    std::string first = describe_fetch(local("/1"));
    ::unsetenv("HTTP_PROXY");
    return first + ", " + describe_fetch(local("/2"));  // a new loop, the same settings
  });
  EXPECT_EQ(got, "200 via proxy, 200 via proxy");
  EXPECT_THAT(lines_of(proxy), ElementsAre("GET " + local("/1"), "GET " + local("/2")));
}

class ClientTls : public ::testing::Test {
 protected:
  ClientTls() : forge(FakeForge::Options{true, "127.0.0.1"}) {
    forge.respond([](const RecordedRequest&) { return answer(200, "secure"); });
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(forge.port()) + "/";
  }
  FakeForge forge;
};

TEST_F(ClientTls, TrustsTheRootsNamedByTheEnvironment) {
  // A directory holding only the test CA, for SSL_CERT_DIR.
  const std::string dir = forge.ca_file() + ".d";
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(forge.ca_file(), dir + "/test-ca.pem");
  struct Case {
    std::string name;
    EnvList env;
    std::string host;
    bool ok;
  };
  // In the SSL_CERT_DIR case the file and the first directory of the colon-separated list do not
  // exist, so only the second directory can supply the root. With no variable set the fetch must
  // fail, as the test CA is not among the system's roots.
  const Case cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", forge.ca_file()}}, "127.0.0.1", true},
      {"SSL_CERT_FILE by name", {{"SSL_CERT_FILE", forge.ca_file()}}, "localhost", true},
      {"SSL_CERT_DIR", {{"SSL_CERT_FILE", dir + "/missing"}, {"SSL_CERT_DIR", "/nonexistent:" + dir}},
       "127.0.0.1", true},
      {"system roots only", {}, "127.0.0.1", false},
      {"SSL_CERT_FILE unreadable", {{"SSL_CERT_FILE", dir + "/missing"}}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = fetch_in_child(c.env, url(c.host));
    if (c.ok) {
      EXPECT_EQ(got, "200 secure");
    } else {
      EXPECT_THAT(got, StartsWith("error: Get \"" + url(c.host) + "\": "));
    }
  }
  // The checks in the loop are EXPECTs, which do not leave the test, so a failed case still gets
  // here and the directory is removed.
  std::filesystem::remove_all(dir);
}

TEST_F(ClientTls, ChecksTheHostName) {
  // 127.0.0.2 is this machine too, but the certificate does not name it.
  FakeForge other(FakeForge::Options{true, "127.0.0.2"});
  other.respond([](const RecordedRequest&) { return answer(200, "secure"); });
  const std::string target = other.url() + "/";
  // The child trusts this forge's own CA, which leaves the host name as the reason for the
  // refusal.
  std::string got = fetch_in_child({{"SSL_CERT_FILE", other.ca_file()}}, target);
  EXPECT_THAT(got, StartsWith("error: Get \"" + target + "\": "));
  // The client gives up during the handshake, before it has written a request with its headers.
  EXPECT_THAT(other.requests(), IsEmpty());
}

TEST_F(ClientTls, RootsAreLoadedOnce) {
  std::string got = in_child({}, [&] {
    std::string first = describe_fetch(url("127.0.0.1"));
    ::setenv("SSL_CERT_FILE", forge.ca_file().c_str(), 1);  // too late
    // Six characters are enough to tell the outcomes apart: "error:" against "200 se" from "200
    // secure". The second would appear if the roots were loaded again after the setenv.
    return first.substr(0, 6) + ", " + describe_fetch(url("127.0.0.1")).substr(0, 6);
  });
  EXPECT_EQ(got, "error:, error:");
}

TEST_F(ClientTls, AnHttpsProxyIsVerifiedAgainstTheSameRoots) {
  // Here the TLS forge of the fixture plays the proxy, and this plain one is the destination. Its
  // answer "direct" would show that the proxy had been passed by.
  FakeForge target;
  target.respond([](const RecordedRequest&) { return answer(200, "direct"); });
  const std::string dest = "http://localhost:" + std::to_string(target.port()) + "/x";
  struct Case {
    std::string name;
    EnvList env;
    bool ok;
  };
  const Case cases[] = {
      {"trusted", {{"HTTP_PROXY", forge.url()}, {"SSL_CERT_FILE", forge.ca_file()}}, true},
      {"untrusted", {{"HTTP_PROXY", forge.url()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge.clear();
    std::string got = fetch_in_child(c.env, dest);
    if (c.ok) {
      EXPECT_EQ(got, "200 secure");
      EXPECT_THAT(lines_of(forge), ElementsAre("GET " + dest));
    } else {
      EXPECT_THAT(got, StartsWith("error: Get \"" + dest + "\": "));
      EXPECT_THAT(lines_of(forge), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace fd::http
