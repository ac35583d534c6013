#include "localforge/forge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "localforge/json_out.hpp"
#include "localforge/sha1.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace localforge {
namespace {

constexpr std::string_view json_type = "application/json; charset=utf-8";

Answer json_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", std::string(json_type));
  a.body = std::move(body);
  return a;
}

Answer not_found() { return json_answer(404, json::message("not found")); }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<std::string> real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// `p` is `base` or lies below it (both real paths).
bool inside(std::string_view p, std::string_view base) {
  if (base == "/") return p.starts_with('/');
  return p == base || (p.starts_with(base) && p.size() > base.size() && p[base.size()] == '/');
}

// A single name that may stand for an owner, a repository or one segment of
// a path. Git's own directory is never served.
bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s != ".git" && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// `p` (a real path inside `base`) passes through a ".git" directory.
bool under_git_dir(std::string_view p, std::string_view base) {
  std::string_view rel = p.substr(base == "/" ? 0 : base.size());
  while (!rel.empty()) {
    rel.remove_prefix(1);  // the "/"
    auto slash = rel.find('/');
    if (rel.substr(0, slash) == ".git") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash);
  }
  return false;
}

// The path of the open descriptor as the kernel sees it, when /proc tells.
std::optional<std::string> opened_path(int fd) {
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  return std::string(link, static_cast<std::size_t>(n));
}

std::optional<std::string> read_all(int fd) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

Answer file_answer(int fd, std::string_view path) {
  auto data = read_all(fd);
  if (!data) return not_found();
  // Lines of 60 characters, each ended by a line feed, as the larger forges
  // send them; readers must skip the line breaks.
  std::string content = fd::base64::encode(*data, 60);
  if (!content.empty() && content.back() != '\n') content += '\n';
  std::string_view name = path.substr(path.rfind('/') + 1);
  json::Object o;
  o.text("name", name)
      .text("path", path)
      .text("sha", git_blob_id(*data))
      .text("type", "file")
      .number("size", data->size())
      .text("encoding", "base64")
      .text("content", content);
  return json_answer(200, o.str());
}

struct Entry {
  std::string name;
  std::string_view type;
  std::uint64_t size = 0;
};

Answer dir_answer(int fd, const std::string& dir_real, const std::string& repo_real, std::string_view path) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return not_found();
  }
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Listed only when a request for it would be answered.
      auto r = real_path(dir_real + "/" + name);
      if (!r || !inside(*r, repo_real) || under_git_dir(*r, repo_real) || ::stat(r->c_str(), &st) != 0) continue;
    }
    if (S_ISREG(st.st_mode)) {
      entries.push_back({name, "file", static_cast<std::uint64_t>(st.st_size)});
    } else if (S_ISDIR(st.st_mode)) {
      entries.push_back({name, "dir", 0});
    }
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string body = "[";
  for (const auto& e : entries) {
    if (body.size() > 1) body += ',';
    std::string entry_path = path.empty() ? e.name : std::string(path) + "/" + e.name;
    body += json::Object()
                .text("name", e.name)
                .text("path", entry_path)
                .text("type", e.type)
                .number("size", e.size)
                .str();
  }
  body += "]";
  return json_answer(200, std::move(body));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Compares without stopping at the first difference, so that the time taken
// does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

fd::Result<Tree> Tree::open(std::string_view root) {
  std::string given(root.empty() ? "." : root);
  auto r = real_path(given);
  if (!r) return fd::fail(std::string(std::strerror(errno)));
  struct stat st;
  if (::stat(r->c_str(), &st) != 0) return fd::fail(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fd::fail("not a directory");
  return Tree(std::move(*r));
}

Answer Tree::contents(std::string_view owner, std::string_view repo, std::string_view path) const {
  if (!plain_name(owner) || !plain_name(repo)) return not_found();
  if (path.find('\0') != std::string_view::npos || path.starts_with('/')) return not_found();
  if (path.ends_with('/')) path.remove_suffix(1);  // a directory written as such
  for (std::string_view rest = path; !rest.empty();) {
    auto slash = rest.find('/');
    if (!plain_name(rest.substr(0, slash))) return not_found();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) return not_found();  // "a//" form
  }

  std::string repo_dir = (root_ == "/" ? "" : root_) + "/" + std::string(owner) + "/" + std::string(repo);
  auto repo_real = real_path(repo_dir);
  if (!repo_real || !inside(*repo_real, root_)) return not_found();
  std::string target = path.empty() ? repo_dir : repo_dir + "/" + std::string(path);
  auto target_real = real_path(target);
  if (!target_real || !inside(*target_real, *repo_real) || under_git_dir(*target_real, *repo_real))
    return not_found();

  // Every link has been resolved above; one that appears between that and
  // this open is refused (O_NOFOLLOW), and the opened object is checked to be
  // the one that was resolved. O_NONBLOCK keeps a FIFO from stalling us.
  Fd fd(::open(target_real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return not_found();
  if (auto opened = opened_path(fd.get()); opened && *opened != *target_real) return not_found();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return not_found();
  if (S_ISDIR(st.st_mode)) return dir_answer(fd.release(), *target_real, *repo_real, path);
  if (!S_ISREG(st.st_mode) || path.empty()) return not_found();
  return file_answer(fd.get(), path);
}

Answer handle(const Tree& tree, const Settings& settings, std::string_view method, std::string_view raw_path,
              std::string_view authorization) {
  if (!settings.token.empty()) {
    std::string_view h = fd::trim(authorization);
    if (h.empty()) return json_answer(401, json::message("token is required"));
    auto sp = h.find(' ');
    std::string_view scheme = h.substr(0, sp);
    std::string_view credential = sp == std::string_view::npos ? std::string_view() : fd::trim(h.substr(sp + 1));
    if (!(equal_ignoring_case(scheme, "token") || equal_ignoring_case(scheme, "bearer")) ||
        !same_secret(credential, settings.token))
      return json_answer(401, json::message("invalid token"));
  }
  if (method != "GET" && method != "HEAD") {
    Answer a = json_answer(405, json::message("method not allowed"));
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }

  constexpr std::string_view prefix = "/api/v1/repos/";
  if (!raw_path.starts_with(prefix)) return not_found();
  std::string_view rest = raw_path.substr(prefix.size());
  auto next = [&rest]() -> std::optional<std::string_view> {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view seg = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    return seg;
  };
  auto owner = next();
  auto repo = next();
  if (!owner || !repo) return not_found();
  // ".../contents" names the repository's top directory, like ".../contents/".
  std::string_view file;
  if (rest == "contents") {
    file = {};
  } else if (rest.starts_with("contents/")) {
    file = rest.substr(9);
  } else {
    return not_found();
  }
  // The path is usually one escaped segment (a/b written a%2Fb); several
  // plain segments name the same file.
  return tree.contents(fd::url::unescape(*owner), fd::url::unescape(*repo), fd::url::unescape(file));
}

}  // namespace localforge
