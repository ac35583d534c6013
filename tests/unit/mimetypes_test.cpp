// links: fd_codec
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/mimetypes.hpp"

namespace {

// Loads a small type list written for the test, then looks up paths. Built-in types win over the
// list's, extensions compare without regard to case, and only the text after the last dot of the
// last path segment counts, so "dir.html/noext" has no type.
TEST(MimeTypes, BuiltInTableOverTheSystemList) {
  std::string path = ::testing::TempDir() + "mime.types.test";
  {
    std::ofstream f(path);
    // The last line names a type without a slash, so it must be skipped and "x.ext" stay unknown.
    f << "# comment line\n"
         "text/x-bogus-css\tcss\n"          // must not beat the built-in entry
         "application/x-custom  cust  CST2 # trailing comment\n"
         "not-a-type ext\n";
  }
  fd::MimeTypes t;
  t.load(path);
  t.load(path + ".missing");  // a missing file adds nothing and is no error
  std::remove(path.c_str());

  struct Case {
    std::string path, type;
  } cases[] = {
      {"docs/index.html", "text/html; charset=utf-8"},
      {"docs/INDEX.HTM", "text/html; charset=utf-8"},
      {"a/style.css", "text/css; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"app.Js", "text/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"m.wasm", "application/wasm"},
      {"README.md", "text/plain; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"x.cust", "application/x-custom"},
      {"x.cst2", "application/x-custom"},
      {"x.ext", ""},
      {"noext", ""},
      {"dir.html/noext", ""},
      {"trailing.", ""},
      {".hidden", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.path), c.type) << c.path;
}

}  // namespace
