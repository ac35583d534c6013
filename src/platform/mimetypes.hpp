#pragma once
// Media types by file-name extension: a small built-in table of the web's
// essentials, over the system's list (mime.types format) for the rest.
#include <string>
#include <string_view>
#include <unordered_map>

namespace fd {

class MimeTypes {
 public:
  // The built-in table only.
  MimeTypes();
  // Adds the entries of a mime.types file ("type ext ext ..." lines, "#"
  // comments) that the built-in table does not already fix. A missing file
  // adds nothing.
  void load(const std::string& path);
  // The type for the extension of the last segment of `path`, compared
  // without regard to letter case; empty when unknown or there is none.
  std::string_view lookup(std::string_view path) const;

 private:
  std::unordered_map<std::string, std::string> by_ext_;
  std::unordered_map<std::string, bool> builtin_;
};

}  // namespace fd
