#pragma once
// The forge side of localforge: answers the repository-contents requests of
// the forge API from a directory tree, ROOT/{owner}/{repo}/{path}.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace localforge {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The repositories under one root directory. Every lookup is confined to the
// repository it names: a ".." or empty segment, an absolute path, a NUL, a
// ".git" segment or a symbolic link that resolves outside the repository is
// answered as not found, never followed out.
class Tree {
 public:
  // `root` must name a directory; it is resolved once, here.
  static fd::Result<Tree> open(std::string_view root);

  const std::string& root() const { return root_; }

  // The contents answer for `path` (decoded, "/"-separated, possibly empty
  // for the repository's top directory) of repository `repo` of `owner`.
  Answer contents(std::string_view owner, std::string_view repo, std::string_view path) const;

 private:
  explicit Tree(std::string root) : root_(std::move(root)) {}
  std::string root_;  // real path, without a trailing "/" (except for "/")
};

struct Settings {
  std::string token;  // empty: no token is asked for
};

// One HTTP request: method, the request path as written (undecoded) and the
// value of its Authorization header.
Answer handle(const Tree& tree, const Settings& settings, std::string_view method,
              std::string_view raw_path, std::string_view authorization);

}  // namespace localforge
