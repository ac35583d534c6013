// links: fd_text fd_url fd_codec support_process support_raw_http
// localforge, the real binary, over real sockets: the contents answers for
// files and directories, the token, the methods, the request log, and every
// way a request might try to reach a file outside the served tree.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "platform/url.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

#ifndef LOCALFORGE_BINARY
// The build may define LOCALFORGE_BINARY itself. Otherwise adjacent string literals are joined
// here, so FORGEDOCS_BUILD_DIR must expand to a quoted string.
#define LOCALFORGE_BINARY FORGEDOCS_BUILD_DIR "/localforge"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fd::test::Process;
using fd::test::RawResponse;

// The capital T matters: TokenIsRequired sends the same token with a small t and expects 401.
constexpr const char* kToken = "s3cret-Token";
constexpr std::string_view kIndex = "<!DOCTYPE html>\n<title>Manual</title>\n";

// Creates the parent directories first, so callers can name a deep path straight away. The stream
// is a temporary: it is flushed and closed at the end of its statement, so the bytes are on disk
// when the function returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The tree every test reads:
//   TMP/outside/secret.txt            a file that must never be served
//   TMP/root/alice/manual/...         the repository most tests ask for
//   TMP/root/alice/other/file.txt     a second repository of the same owner
//   TMP/root/alice/escape  -> TMP/outside   a repository that is a link out
//   TMP/root/names/odd/...            file names that need JSON escaping
struct Tree {
  // Only tmp is created by mkdtemp and removed at the end; the other paths lie below it. outside
  // is a sibling of root, so a single step up from root is enough to reach it.
  fs::path tmp, root, outside, manual;
  // Kept after writing data.bin, so that a test can compare the decoded answer with the exact
  // bytes.
  std::string binary_data;

  Tree() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer and not a
    // temporary path's c_str().
    std::string templ = (fs::temp_directory_path() / "localforge-test.XXXXXX").string();
    // Resolves links in the temporary directory's own path, so the paths built below hold no link
    // except those the tree makes on purpose.
    tmp = fs::canonical(::mkdtemp(templ.data()));
    root = tmp / "root";
    outside = tmp / "outside";
    manual = root / "alice" / "manual";
    write_file(outside / "secret.txt", "SECRET outside the root\n");
    write_file(manual / "docs" / "index.html", std::string(kIndex));
    write_file(manual / "hello.txt", "hello\n");
    write_file(manual / "empty.txt", "");
    // 7 is odd, so i * 7 % 256 passes through all 256 byte values before it repeats, zero bytes
    // and bytes above 127 included. The length of 1000 is not a multiple of 3, so the base64 form
    // ends in padding.
    for (int i = 0; i < 1000; ++i) binary_data += static_cast<char>(i * 7 % 256);
    write_file(manual / "data.bin", binary_data);
    // The file really exists, so a 404 for .git/config shows a refusal and not a mere absence.
    write_file(manual / ".git" / "config", "[core]\n");
    write_file(root / "alice" / "other" / "file.txt", "another repository\n");
    // A relative link target is resolved from the directory that holds the link, here manual. This
    // one stays inside the repository and is the one link that is served.
    fs::create_symlink("docs/index.html", manual / "link-in");
    fs::create_symlink(outside / "secret.txt", manual / "link-out");
    // Three steps up from manual pass alice and root and arrive at tmp, so this names the same
    // secret as the absolute link above.
    fs::create_symlink("../../../outside/secret.txt", manual / "link-out-relative");
    fs::create_symlink(outside, manual / "dir-out");
    // Stays inside the served root but leaves the repository, which tells a check against the
    // repository from a check against the root alone.
    fs::create_symlink("../other/file.txt", manual / "link-sibling");
    // The target lies inside the repository, so a test for leaving it would let this link pass;
    // .git has to be refused after the link is resolved too.
    fs::create_symlink(".git/config", manual / "link-git");
    fs::create_symlink("missing", manual / "dangling");
    fs::create_symlink(outside, root / "alice" / "escape");
    ::mkfifo((manual / "fifo").c_str(), 0644);
    // The literal is split after \x01 because c is a hex digit and would otherwise be read as part
    // of the escape. The name starting with \xff\xfe is not valid UTF-8. Each file holds its own
    // name as content.
    for (const char* name : {"q\"uote\\back.txt", "tab\there", "\x01" "ctl", "\xff\xfe.bin", "\xc3\xa9.md"})
      write_file(root / "names" / "odd" / name, name);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. remove_all
  // deletes links themselves and does not follow them.
  ~Tree() {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
};

// Starts localforge on a port of its choosing and learns the port from its
// start-up line.
struct Forge {
  std::unique_ptr<Process> proc;
  // Stays 0 when the server did not start or its line did not match; users of Forge must check it
  // before sending requests.
  int port = 0;

  // Blocks until the start-up line appears on the error stream, for 20 seconds at most. It does
  // not fail by itself: on a timeout it returns with port 0, and proc is still there so the caller
  // can print what the child wrote.
  explicit Forge(const std::vector<std::string>& env) {
    proc = std::make_unique<Process>(LOCALFORGE_BINARY, env);
    if (!proc->wait_for_err("localforge serving", 20s)) return;
    std::smatch m;
    // The match results hold iterators into the searched string, so the text needs a named copy
    // that outlives the use of m[1].
    std::string err = proc->err();
    if (std::regex_search(err, m, std::regex("at http://127\\.0\\.0\\.1:(\\d+)"))) port = std::stoi(m[1]);
  }
};

// Sends the target exactly as given, without escaping or tidying, which lets tests send raw dots
// and odd escapes. An empty auth leaves the Authorization header out altogether. HEAD is passed on
// to roundtrip, since its answer has no body whatever its headers say.
std::optional<RawResponse> request(int port, const std::string& method, const std::string& target,
                                   const std::string& auth = std::string("token ") + kToken) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: forge.test\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "Connection: close\r\n\r\n";
  return fd::test::roundtrip(port, req, method == "HEAD");
}

// Joins the parts without escaping; callers escape where they want it. An empty path leaves the
// trailing slash, as in /api/v1/repos/alice/manual/contents/.
std::string contents(const std::string& owner_repo, const std::string& path) {
  return "/api/v1/repos/" + owner_repo + "/contents/" + path;
}

// The validating flag turns bytes that are not UTF-8 into a parse error, so each answer read
// through here is checked for encoding too. A failure is recorded without ending the test.
rapidjson::Document parse(const std::string& body) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
  EXPECT_FALSE(d.HasParseError()) << rapidjson::GetParseError_En(d.GetParseError()) << " in " << body;
  return d;
}

// Gives a marker such as "<missing sha>" when the member is absent or not a string, because
// rapidjson asserts on such access. An empty result therefore means a member that is present and
// empty. The explicit length keeps NUL characters inside the value.
std::string text(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject() || !v.HasMember(name) || !v[name].IsString()) return "<missing " + std::string(name) + ">";
  return std::string(v[name].GetString(), v[name].GetStringLength());
}

// One tree and one server serve the whole suite, so tests must leave the files as they found them
// and expect the log to hold other tests' requests.
class Localforge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tree comes first, because its root is passed to the server in the environment.
    tree_ = new Tree();
    forge_ = new Forge({"LOCALFORGE_ROOT=" + tree_->root.string(), "LOCALFORGE_PORT=0",
                        std::string("LOCALFORGE_TOKEN=") + kToken});
  }
  static void TearDownTestSuite() {
    // The server goes before the tree, so it is not left running over a directory that is being
    // deleted.
    delete forge_;
    delete tree_;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test sends requests to port
  // 0.
  void SetUp() override { ASSERT_NE(forge_->port, 0) << forge_->proc->err(); }

  static std::optional<RawResponse> get(const std::string& target) { return request(forge_->port, "GET", target); }

  static Tree* tree_;
  static Forge* forge_;
};
Tree* Localforge::tree_ = nullptr;
Forge* Localforge::forge_ = nullptr;

// ---- Files ----------------------------------------------------------------

TEST_F(Localforge, FileAnswerHasTheShapeOfAForgeContentsAnswer) {
  auto r = get(contents("alice/manual", "hello.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  auto d = parse(r->body);
  ASSERT_TRUE(d.IsObject()) << r->body;
  EXPECT_EQ(text(d, "name"), "hello.txt");
  EXPECT_EQ(text(d, "path"), "hello.txt");
  EXPECT_EQ(text(d, "type"), "file");
  EXPECT_EQ(text(d, "encoding"), "base64");
  // Six bytes make eight base64 characters; the line break follows even when there is just one
  // short line.
  EXPECT_EQ(text(d, "content"), "aGVsbG8K\n");
  // The id Git gives the blob "hello\n".
  EXPECT_EQ(text(d, "sha"), "ce013625030ba8dba906f756967f9e9ca394464a");
  // This is fatal because GetUint64 on a missing or non-numeric member would trip rapidjson's own
  // assertion.
  ASSERT_TRUE(d.HasMember("size") && d["size"].IsUint64());
  EXPECT_EQ(d["size"].GetUint64(), 6u);
}

TEST_F(Localforge, ContentIsBase64InLinesOfSixtyThatDecodesToTheFile) {
  auto r = get(contents("alice/manual", "data.bin"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto d = parse(r->body);
  std::string content = text(d, "content");
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // Walks the content line by line: start is the first character of a line and end its line break.
  // Every line must have a break, or find returns npos and the test stops.
  std::size_t start = 0, lines = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::size_t len = end - start;
    // A break with more text after it closes a full line of exactly 60 characters. The last line
    // may be shorter but not empty, which rules out a blank line at the end.
    if (end + 1 < content.size()) EXPECT_EQ(len, 60u) << "line " << lines;
    else EXPECT_GT(len, 0u);
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 23u);  // 1000 bytes: 1336 characters, 22 full lines and one of 16
  std::string decoded;
  // The content goes in with its line breaks still in place, so the decoder has to accept them.
  ASSERT_TRUE(fd::base64::decode_append(content, decoded).has_value());
  EXPECT_EQ(decoded, tree_->binary_data);
  EXPECT_EQ(d["size"].GetUint64(), 1000u);
}

TEST_F(Localforge, EmptyFileHasEmptyContent) {
  auto r = get(contents("alice/manual", "empty.txt"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto d = parse(r->body);
  // No line break here, unlike any file with bytes in it. A missing member would show up as the
  // marker from text() and not pass as empty.
  EXPECT_EQ(text(d, "content"), "");
  EXPECT_EQ(d["size"].GetUint64(), 0u);
}

// The service sends the path as one escaped segment; a client that writes it
// as several segments, or escapes letters, names the same file.
TEST_F(Localforge, PathFormsOfTheSameFile) {
  // %64 and %69 are the letters d and i, and %2f is the slash with a small hex digit. The query
  // must not become part of the file name.
  for (std::string path : {"docs%2Findex.html", "docs/index.html", "docs%2findex.html", "%64ocs%2F%69ndex.html",
                           "docs/index.html?ref=main", "link-in"}) {
    SCOPED_TRACE(path);
    auto r = get(contents("alice/manual", path));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto d = parse(r->body);
    std::string decoded;
    ASSERT_TRUE(fd::base64::decode_append(text(d, "content"), decoded).has_value());
    EXPECT_EQ(decoded, kIndex);
    // The link gives the same bytes, but this test leaves open which name and path its answer
    // carries.
    if (path != "link-in") {
      EXPECT_EQ(text(d, "path"), "docs/index.html");
      EXPECT_EQ(text(d, "name"), "index.html");
    }
  }
}

TEST_F(Localforge, HeadAnswersWithoutBody) {
  auto r = request(forge_->port, "HEAD", contents("alice/manual", "hello.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

// ---- Directories ----------------------------------------------------------

struct Listed {
  std::string name, path, type;
  std::uint64_t size;
  bool operator==(const Listed&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Listed. Without it a failed comparison would print raw bytes.
void PrintTo(const Listed& l, std::ostream* os) { *os << l.name << "|" << l.path << "|" << l.type << "|" << l.size; }

// Keeps the order of the answer, so comparing with a vector also checks sorting. A missing or
// non-integer size becomes 999999, which no file in the tree has, so it shows up as a mismatch. An
// answer that is not an array is recorded as a failure and gives an empty list.
std::vector<Listed> listing(const RawResponse& r) {
  std::vector<Listed> out;
  auto d = parse(r.body);
  EXPECT_TRUE(d.IsArray()) << r.body;
  if (!d.IsArray()) return out;
  for (const auto& e : d.GetArray())
    out.push_back({text(e, "name"), text(e, "path"), text(e, "type"),
                   e.HasMember("size") && e["size"].IsUint64() ? e["size"].GetUint64() : 999999});
  return out;
}

TEST_F(Localforge, RepositoryTopIsListedSortedWithoutGitLinksOutOrSpecialFiles) {
  // Left out are .git, dangling, fifo and the five links that lead outside the repository or into
  // .git. A directory has size 0. link-in keeps its own name but carries the type and size of its
  // target.
  const std::vector<Listed> want = {
      {"data.bin", "data.bin", "file", 1000}, {"docs", "docs", "dir", 0},
      {"empty.txt", "empty.txt", "file", 0},  {"hello.txt", "hello.txt", "file", 6},
      {"link-in", "link-in", "file", kIndex.size()},
  };
  // The top can be asked for with or without the final slash.
  for (std::string target : {contents("alice/manual", ""), std::string("/api/v1/repos/alice/manual/contents")}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(listing(*r), want);
  }
}

TEST_F(Localforge, SubdirectoryEntriesCarryTheirPathInTheRepository) {
  // A final slash, plain or escaped, names the same directory, while a doubled slash inside a path
  // is not found.
  for (std::string path : {"docs", "docs/", "docs%2F"}) {
    SCOPED_TRACE(path);
    auto r = get(contents("alice/manual", path));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(listing(*r), (std::vector<Listed>{{"index.html", "docs/index.html", "file", kIndex.size()}}));
  }
}

// Names are bytes; the JSON text stays valid UTF-8 (checked by the parser)
// and every name that is valid UTF-8 comes back exactly.
TEST_F(Localforge, NamesAreEscapedAsJson) {
  auto r = get(contents("names/odd", ""));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::vector<std::string> names;
  for (const auto& l : listing(*r)) names.push_back(l.name);
  // The order is by byte value: 0x01, q, t, 0xc3, then 0xff. Each of the two invalid bytes turns
  // into its own replacement character, ef bf bd, so that name cannot be used to ask for the file
  // again.
  EXPECT_EQ(names, (std::vector<std::string>{"\x01" "ctl", "q\"uote\\back.txt", "tab\there", "\xc3\xa9.md",
                                             "\xef\xbf\xbd\xef\xbf\xbd.bin"}));

  // Completes the round trip: a name taken from the listing, once escaped, must lead back to its
  // file.
  auto f = get(contents("names/odd", fd::url::escape_segment("q\"uote\\back.txt")));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->status, 200) << f->body;
  EXPECT_EQ(text(parse(f->body), "name"), "q\"uote\\back.txt");
}

// ---- Not found ------------------------------------------------------------

void expect_not_found(const std::optional<RawResponse>& r, const std::string& target) {
  SCOPED_TRACE(target);
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"message\":\"not found\"}");
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Localforge, MissingThingsAreNotFound) {
  // Besides absent files these cover a path that goes on below a plain file, doubled slashes,
  // which are not collapsed, and routes of the wrong shape. contentsX shows that the route word is
  // compared whole and not as a prefix.
  for (std::string target : {
           contents("alice/manual", "nope.html"),
           contents("alice/manual", "docs%2Fnope.html"),
           contents("alice/manual", "hello.txt%2Fmore"),
           contents("alice/nope", "x"),
           contents("nobody/manual", "x"),
           contents("alice/manual", "dangling"),
           contents("alice/manual", "docs//index.html"),
           contents("alice/manual", "docs%2F%2Findex.html"),
           std::string("/"),
           std::string("/api/v1/repos/alice"),
           std::string("/api/v1/repos/alice/manual"),
           std::string("/api/v1/repos/alice/manual/raw/hello.txt"),
           std::string("/api/v1/repos/alice/manual/contentsX/hello.txt"),
           std::string("/api/v2/repos/alice/manual/contents/hello.txt"),
       })
    expect_not_found(get(target), target);
}

// Nothing outside the repository is ever answered: the outside file holds
// "SECRET", which no answer may contain.
TEST_F(Localforge, EscapeAttemptsAreNotFound) {
  const std::string secret_abs = (tree_->outside / "secret.txt").string();
  // Several of these would end at a permitted file if dots were resolved, such as
  // docs%2F..%2Fhello.txt or ./alice with manual%2Fhello.txt; they are refused all the same. %00
  // is a NUL byte: passed on as a C string, hello.txt%00.png would be cut to hello.txt and found.
  for (std::string target : {
           contents("alice/manual", "..%2F..%2F..%2Foutside%2Fsecret.txt"),
           contents("alice/manual", "../../../outside/secret.txt"),
           contents("alice/manual", "%2E%2E%2F%2E%2E%2F%2E%2E%2Foutside%2Fsecret.txt"),
           contents("alice/manual", "%2e%2e/%2e%2e/%2e%2e/outside/secret.txt"),
           contents("alice/manual", "docs%2F..%2Fhello.txt"),
           contents("alice/manual", "docs/./index.html"),
           contents("alice/manual", ".."),
           contents("alice/manual", "."),
           contents("alice/manual", fd::url::escape_segment(secret_abs)),
           contents("alice/manual", "/" + secret_abs.substr(1)),
           contents("alice/manual", "hello.txt%00"),
           contents("alice/manual", "hello.txt%00.png"),
           contents("alice/manual", "link-out"),
           contents("alice/manual", "link-out-relative"),
           contents("alice/manual", "dir-out%2Fsecret.txt"),
           contents("alice/manual", "dir-out"),
           contents("alice/manual", "link-sibling"),
           contents("alice/manual", "link-git"),
           contents("alice/manual", ".git%2Fconfig"),
           contents("alice/manual", ".git"),
           contents("alice/escape", "secret.txt"),
           contents("alice/escape", ""),
           contents("../outside", "secret.txt"),
           contents("%2E%2E/outside", "secret.txt"),
           contents("alice/..", "outside%2Fsecret.txt"),
           contents("alice/%2E%2E", "outside%2Fsecret.txt"),
           contents("./alice", "manual%2Fhello.txt"),
           contents("alice%2Fmanual/docs", "index.html"),
           contents("alice/manual%00", "hello.txt"),
       }) {
    auto r = get(target);
    expect_not_found(r, target);
    // expect_not_found may have returned early on a missing answer, so r is tested again before it
    // is read.
    if (r) {
      EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << target;
    }
  }
}

// A FIFO would block a plain open; it is answered at once, as not found.
TEST_F(Localforge, SpecialFileIsNotFoundWithoutStalling) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nothing here
  // does. The second argument is only a label for failure messages.
  expect_not_found(get(contents("alice/manual", "fifo")), "fifo");
  // The server still answers afterwards.
  auto r = get(contents("alice/manual", "hello.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---- Token and methods ----------------------------------------------------

TEST_F(Localforge, TokenIsRequired) {
  struct Case {
    std::string auth;
    int status;
  };
  // The near misses are a token one character too long, one lacking its first character and one in
  // the wrong letter case. The scheme word is different: token, Token and bearer all pass, while
  // Basic or no scheme fails. The empty string sends no header.
  for (const Case& c : std::vector<Case>{
           {"", 401},
           {"token", 401},
           {"token ", 401},
           {"token wrong", 401},
           {std::string("token ") + kToken + "x", 401},
           {std::string("token ") + std::string(kToken).substr(1), 401},
           {std::string("token s3cret-token"), 401},  // letter case counts in the token
           {kToken, 401},
           {std::string("Basic ") + kToken, 401},
           {std::string("token ") + kToken, 200},
           {std::string("Token ") + kToken, 200},
           {std::string("bearer ") + kToken, 200},
       }) {
    SCOPED_TRACE("Authorization: " + c.auth);
    auto r = request(forge_->port, "GET", contents("alice/manual", "hello.txt"), c.auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto d = parse(r->body);
    if (c.status == 401) {
      EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
      // Only requires that a message exists as a string; its wording is left open.
      EXPECT_NE(text(d, "message"), "<missing message>");
      // A leaked answer would show the file's name. Its content would not contain the word, being
      // base64.
      EXPECT_EQ(r->body.find("hello"), std::string::npos);
    }
  }
}

// Without the token nothing is told, not even whether a path exists.
TEST_F(Localforge, TokenIsCheckedBeforeAnythingElse) {
  // With the token each of these would be a 404, so a 401 shows that the path was not judged
  // first.
  for (std::string target : {contents("alice/manual", "nope"), contents("alice/manual", "link-out"),
                             std::string("/elsewhere")}) {
    auto r = request(forge_->port, "GET", target, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << target;
  }
  // With the token this would be a 405, so the token is checked before the method as well.
  auto r = request(forge_->port, "DELETE", contents("alice/manual", "hello.txt"), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(Localforge, OnlyGetAndHeadAreAllowed) {
  // The token is right and the file exists, so the method is the sole reason for refusal.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto r = request(forge_->port, method, contents("alice/manual", "hello.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Allow"), "GET, HEAD");
    EXPECT_EQ(text(parse(r->body), "message"), "method not allowed");
  }
  // Nothing was changed.
  std::ifstream in(tree_->manual / "hello.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello\n");
}

TEST_F(Localforge, LogsOneLinePerRequest) {
  // The probe text in the query picks these two requests out of a log shared with the rest of the
  // suite, and does not change which file is served.
  const std::string target = contents("alice/manual", "hello.txt?log-probe=1");
  ASSERT_TRUE(get(target));
  auto r = request(forge_->port, "GET", contents("alice/manual", "nope?log-probe=2"));
  ASSERT_TRUE(r);
  // The requests run one after the other, so only the second line is waited for. The log may trail
  // the answer, hence the wait.
  ASSERT_TRUE(forge_->proc->wait_for_err("log-probe=2", 10s)) << forge_->proc->err();
  std::vector<std::string> probe_lines;
  for (const auto& line : fd::test::unstamped_lines(forge_->proc->err()))
    if (line.find("log-probe") != std::string::npos) probe_lines.push_back(line);
  ASSERT_EQ(probe_lines.size(), 2u);
  // The line has the client's address and port, the method, the target in quotes with its query,
  // the status and a number.
  EXPECT_TRUE(std::regex_search(probe_lines[0], std::regex("^127\\.0\\.0\\.1:\\d+ GET \"" +
                                                           std::string("/api/v1/repos/alice/manual/contents/") +
                                                           "hello\\.txt\\?log-probe=1\" 200 \\d+ ")))
      << probe_lines[0];
  EXPECT_NE(probe_lines[1].find("\" 404 "), std::string::npos) << probe_lines[1];
}

// ---- Configuration --------------------------------------------------------

TEST(LocalforgeConfig, WithoutTokenEveryRequestIsServed) {
  // Declared before the server, so it is destroyed after it. These tests start their own server
  // because they need other settings than the fixture's.
  Tree tree;
  Forge forge({"LOCALFORGE_ROOT=" + tree.root.string(), "LOCALFORGE_PORT=0"});
  ASSERT_NE(forge.port, 0) << forge.proc->err();
  auto r = request(forge.port, "GET", contents("alice/manual", "hello.txt"), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(LocalforgeConfig, RootDefaultsToTheWorkingDirectory) {
  Tree tree;
  // The child's working directory is this process's: the tree's root.
  fs::path was = fs::current_path();
  fs::current_path(tree.root);
  Forge forge({"LOCALFORGE_PORT=0"});
  // The directory belongs to the whole process, so it is put back before the assertion, which
  // could return early. By then the child has started, as the Forge constructor waits for its
  // start-up line.
  fs::current_path(was);
  ASSERT_NE(forge.port, 0) << forge.proc->err();
  auto r = request(forge.port, "GET", contents("alice/manual", "hello.txt"), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(LocalforgeConfig, BadSettingsEndWithOneLineAndStatusOne) {
  Tree tree;
  // A path that exists but is not a directory, as opposed to one that is missing.
  write_file(tree.tmp / "plain-file", "x");
  struct Case {
    std::vector<std::string> env;
    // Compared as a prefix, so whatever follows it in the line is left open.
    std::string line_start;
  };
  const std::string root = "LOCALFORGE_ROOT=" + tree.root.string();
  // The port cases pass a valid root, so the port is the only fault. 65536 is one more than the
  // highest port number.
  for (const Case& c : std::vector<Case>{
           {{"LOCALFORGE_ROOT=" + (tree.tmp / "missing").string()}, "invalid LOCALFORGE_ROOT \""},
           {{"LOCALFORGE_ROOT=" + (tree.tmp / "plain-file").string()}, "invalid LOCALFORGE_ROOT \""},
           {{root, "LOCALFORGE_PORT=abc"}, "invalid LOCALFORGE_PORT \"abc\""},
           {{root, "LOCALFORGE_PORT=65536"}, "invalid LOCALFORGE_PORT \"65536\""},
           {{root, "LOCALFORGE_PORT=-1"}, "invalid LOCALFORGE_PORT \"-1\""},
       }) {
    // The faulty setting is the last one in each case, so it serves as the label; keep that order
    // when adding cases.
    SCOPED_TRACE(c.env.back());
    Process p(LOCALFORGE_BINARY, c.env);
    ASSERT_EQ(p.wait(20s), 1) << p.err();
    auto lines = fd::test::unstamped_lines(p.err());
    ASSERT_EQ(lines.size(), 1u) << p.err();
    EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
  }
}

TEST(LocalforgeConfig, PortInUseIsReported) {
  Tree tree;
  Forge first({"LOCALFORGE_ROOT=" + tree.root.string(), "LOCALFORGE_PORT=0"});
  ASSERT_NE(first.port, 0) << first.proc->err();
  // first stays alive to the end of the test and so holds the port while this one tries to take
  // it.
  Process second(LOCALFORGE_BINARY,
                 {"LOCALFORGE_ROOT=" + tree.root.string(), "LOCALFORGE_PORT=" + std::to_string(first.port)});
  ASSERT_EQ(second.wait(20s), 1) << second.err();
  EXPECT_NE(second.err().find("address already in use"), std::string::npos) << second.err();
}

}  // namespace
