// links: support_fake_forge fd_codec
// The fake forge itself, spoken to over a raw socket: other tests trust what
// it records and how it frames its answers.
#include "support/fake_forge.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base64.hpp"

namespace fd::test {
namespace {

// Builds the exact bytes expected when a canned answer sets only its body: status 200, a
// Content-Length and no other header. For the body "GET /a " the length is 7, trailing space
// included.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A blocking client connection to the forge.
class Client {
 public:
  // The outcome of connect is kept in a member because gtest's ASSERT macros cannot be used in a
  // constructor; a test asks connected() instead.
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the whole test program. A failed assertion here leaves only this method, not the calling
  // test.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `n` bytes have come or the forge closes.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asking for no more than is still missing leaves the bytes of a following answer in the
      // socket for the next read.
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // Zero means the forge closed and a negative value is an error; either way the bytes so far
      // are returned, so a short answer shows up as a mismatch.
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // The largest size can never be reached, so only a close or an error ends the read. On a
  // connection that stays open this would block.
  std::string read_all() { return read(std::size_t(-1)); }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(FakeForge, RecordsRequestsWithTheirConnection) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    CannedResponse a;
    a.body = r.method + " " + r.target + " " + r.body;
    return a;
  });
  const std::string one = ok("GET /a ");
  {
    Client c(forge.port());
    ASSERT_TRUE(c.connected());
    // The extra blank after "a b" checks that outer white space is trimmed from the recorded value
    // while the inner blank stays.
    c.send("GET /a HTTP/1.1\r\nHost: x\r\nX-Two: a b \r\n\r\n");
    // The connection stays open after this answer, so exactly its length is read rather than up to
    // a close.
    EXPECT_EQ(c.read(one.size()), one);
    c.send("POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");  // kept alive
    EXPECT_EQ(c.read(ok("POST /b xyz").size()), ok("POST /b xyz"));
  }
  {
    Client c(forge.port());
    c.send("GET http://localhost:1/c HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The request asks for the close, which ends read_all(); the answer itself still carries no
    // Connection header.
    EXPECT_EQ(c.read_all(), ok("GET http://localhost:1/c "));
  }
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, 1);
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  EXPECT_EQ(reqs[0].header("x-two"), "a b");
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[1].body, "xyz");
  EXPECT_EQ(reqs[2].connection, 2);
  EXPECT_EQ(reqs[2].target, "http://localhost:1/c");  // absolute form, as a proxy sees it
  EXPECT_EQ(forge.connections(), 2);
}

TEST(FakeForge, FramesItsAnswers) {
  FakeForge forge;
  forge.respond([](const RecordedRequest& r) {
    CannedResponse a;
    if (r.target == "/raw") a.raw = "HTTP/1.1 418 Teapot\r\n\r\n";
    if (r.target == "/204") a.status = 204;
    if (r.target == "/redirect") {
      a.status = 302;
      a.headers = {{"Location", "/x"}};
      a.body = "moved";
    }
    // Closing lets read_all() find the end of each answer. It also adds the Connection header to
    // the framed answers, but not to the raw one.
    a.close = true;
    return a;
  });
  struct Case {
    std::string target, answer;
  };
  const Case cases[] = {
      {"/raw", "HTTP/1.1 418 Teapot\r\n\r\n"},
      {"/204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"/redirect",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved"},
  };
  for (const auto& c : cases) {
    Client cl(forge.port());
    cl.send("GET " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(cl.read_all(), c.answer);
  }
}

TEST(FakeForge, ContentsAnswerHoldsTheFileInWrappedBase64) {
  // Base64 turns 3 bytes into 4 characters, so 44 and 45 bytes both fill one line of 60, 46 bytes
  // give 64 characters and spill onto a second line, and 200 bytes give 268.
  for (std::size_t size : {0u, 1u, 44u, 45u, 46u, 200u}) {
    SCOPED_TRACE(size);
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content += static_cast<char>(i * 7);
    CannedResponse a = contents_answer(content);
    EXPECT_EQ(a.status, 200);
    rapidjson::Document doc;
    doc.Parse(a.body.data(), a.body.size());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ(doc["type"].GetString(), "file");
    EXPECT_STREQ(doc["encoding"].GetString(), "base64");
    EXPECT_EQ(doc["size"].GetUint64(), size);
    std::string text = doc["content"].GetString();
    for (std::size_t start = 0; start < text.size();) {  // lines of at most 60
      auto nl = text.find('\n', start);
      std::size_t len = (nl == std::string::npos ? text.size() : nl) - start;
      EXPECT_LE(len, 60u);
      // Only the last line may be short, and then it must have no line feed after it.
      if (nl != std::string::npos) {
        EXPECT_EQ(len, 60u);
      }
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::string decoded;
    ASSERT_TRUE(fd::base64::decode_append(text, decoded));
    EXPECT_TRUE(decoded == content);
  }
}

}  // namespace
}  // namespace fd::test
