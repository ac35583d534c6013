// Content sniffing: the MIME Sniffing Standard's "rules for identifying an
// unknown MIME type" with scriptable types sniffed, followed by its font
// patterns and WebAssembly. Not used: the AU audio pattern and the test for
// MP3 without an ID3 tag; WebM is recognised by its first four bytes.
#include "platform/sniff.hpp"

#include <array>
#include <cstdint>

namespace fd {

namespace {

constexpr std::size_t kSniffLen = 512;

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

// A byte pattern with its mask: 0xFF compares exactly, 0xDF ignores ASCII
// letter case, 0x00 ignores the byte.
struct Masked {
  std::string_view pattern;
  std::string_view mask;  // empty: all 0xFF
  std::string_view type;
  bool skip_ws = false;
};

bool matches(std::string_view data, const Masked& m) {
  // The length check comes before leading white space is skipped.
  if (data.size() < m.pattern.size()) return false;
  std::size_t s = 0;
  if (m.skip_ws)
    while (s < data.size() && is_ws(static_cast<unsigned char>(data[s]))) ++s;
  if (data.size() - s < m.pattern.size()) return false;
  for (std::size_t p = 0; p < m.pattern.size(); ++p) {
    const auto mask = m.mask.empty() ? 0xFF : static_cast<unsigned char>(m.mask[p]);
    if ((static_cast<unsigned char>(data[s + p]) & mask) != static_cast<unsigned char>(m.pattern[p])) return false;
  }
  return true;
}

// "<" + tag name (case-insensitive letters) + a tag-terminating byte (space
// or ">"), after leading white space.
bool html_tag(std::string_view data, std::string_view tag) {
  std::size_t s = 0;
  while (s < data.size() && is_ws(static_cast<unsigned char>(data[s]))) ++s;
  if (data.size() - s < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p) {
    auto c = static_cast<unsigned char>(data[s + p]);
    if (tag[p] >= 'A' && tag[p] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[p])) return false;
  }
  const char t = data[s + tag.size()];
  return t == ' ' || t == '>';
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

const Masked kAfterHtml[] = {
    {"<?xml", {}, "text/xml; charset=utf-8", true},
    {"%PDF-", {}, "application/pdf"},
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video, before the MP4 and WebM tests.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

const Masked kFontsAndArchives[] = {
    // 34 bytes of anything, then "LP": Embedded OpenType.
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\0asm"sv, {}, "application/wasm"},
};

// An ISO media file whose "ftyp" box names an "mp4" brand, major or
// compatible.
bool is_mp4(std::string_view d) {
  if (d.size() < 12) return false;
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  const std::uint32_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < box; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

constexpr std::array<bool, 256> make_binary_bytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  return t;
}
constexpr auto kBinaryByte = make_binary_bytes();

}  // namespace

std::string_view sniff_content_type(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  for (const auto tag : kHtmlTags)
    if (html_tag(data, tag)) return "text/html; charset=utf-8";
  for (const auto& m : kAfterHtml)
    if (matches(data, m)) return m.type;
  if (is_mp4(data)) return "video/mp4";
  if (data.substr(0, 4) == "\x1A\x45\xDF\xA3"sv) return "video/webm";
  for (const auto& m : kFontsAndArchives)
    if (matches(data, m)) return m.type;

  std::size_t s = 0;
  while (s < data.size() && is_ws(static_cast<unsigned char>(data[s]))) ++s;
  for (; s < data.size(); ++s)
    if (kBinaryByte[static_cast<unsigned char>(data[s])]) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace fd
