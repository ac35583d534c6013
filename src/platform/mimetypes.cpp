/*
 * Resolves a file name's extension to a media type through one hash map, filled first from a fixed
 * table and then by any loaded lists. Extensions from the fixed table are also recorded
 * separately, so loading can skip them. Keys are held in lower case and lookups fold the same way,
 * so a key added in upper case would never match.
 */
#include "platform/mimetypes.hpp"

#include <fstream>
#include <sstream>

namespace fd {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Fixed here so that what a browser gets does not depend on the machine.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"pdf", "application/pdf"},
};

}  // namespace

MimeTypes::MimeTypes() {
  for (const auto& [ext, type] : kBuiltin) {
    by_ext_.emplace(std::string(ext), std::string(type));
    builtin_.emplace(std::string(ext), true);
  }
}

void MimeTypes::load(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    // A first word without a slash is no media type, so the whole line is dropped.
    if (type.find('/') == std::string::npos) continue;
    while (words >> ext) {
      ext = lower(ext);
      if (builtin_.contains(ext)) continue;
      // The first type listed for an extension wins, across repeated loads too.
      by_ext_.try_emplace(ext, type);
    }
  }
}

std::string_view MimeTypes::lookup(std::string_view path) const {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  auto it = by_ext_.find(lower(name.substr(dot + 1)));
  if (it == by_ext_.end()) return {};
  // The view points into the map's own string: later loads leave it valid, but it must not outlive
  // this object.
  return it->second;
}

}  // namespace fd
