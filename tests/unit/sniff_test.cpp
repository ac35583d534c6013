// links: fd_codec
#include <gtest/gtest.h>

#include <string>

#include "platform/sniff.hpp"

namespace {

using namespace std::string_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

struct Case {
  const char* name;
  std::string data;
  const char* type;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(fd::sniff_content_type(c.data), c.type) << c.name;
}

TEST(Sniff, HtmlPatterns) {
  check({
      {"doctype", "<!DOCTYPE html>\n<html>", kHtml},
      {"doctype lower case", "<!doctype HTML >", kHtml},
      {"html", "<html><body>", kHtml},
      {"head", "<HEAD>", kHtml},
      {"script", "<script src=x>", kHtml},
      {"iframe", "<iframe >", kHtml},
      {"h1", "<H1>Title</H1>", kHtml},
      {"div", "<div class=a>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<TaBlE>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>Some prose", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"leading white space", "\t\n\x0C\r <html>", kHtml},
      {"line breaks then doctype", "\n\n<!DOCTYPE html>", kHtml},
  });
}

TEST(Sniff, HtmlNearMisses) {
  check({
      {"tag name followed by a letter", "<htmlx>", kText},
      {"b followed by r is another tag", "<bx>", kText},
      {"h2 is not in the list", "<h2>", kText},
      {"no terminating byte at the end", "<html", kText},
      {"tab does not terminate a tag", "<html\t>", kText},
      {"comment needs a terminating byte", "<!--note-->", kText},
      {"text before the tag", "x<html>", kText},
      {"vertical tab is not white space", "\x0B<html>", kBinary},
      {"byte order mark before the tag", "\xEF\xBB\xBF<html>", kText},
      {"doctype with two blanks", "<!DOCTYPE  HTML>", kText},
      {"no case folding for non-letters", "<H\x11>", kBinary},
  });
}

TEST(Sniff, OneSamplePerSignature) {
  check({
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\r\n <?xml", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00\x10\x10"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x0C\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff", "FORM\x00\x01\x02\x03" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x20\x30\x40" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00iso2mp41"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x01\x00\x00\x00"s, "video/webm"},
      {"eot", std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0F\x00\x80"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
  });
}

TEST(Sniff, SignatureNearMisses) {
  check({
      {"xml is case-sensitive", "<?XML", kText},
      {"pdf does not skip white space", " %PDF-1.7", kText},
      {"truncated utf-16 bom", "\xFE\xFF", kText},
      {"truncated gif", "GIF89", kText},
      {"gif88a", "GIF88a", kText},
      {"webp truncated before VP", "RIFF\x24\x00\x00\x00WEBP"s, kBinary},
      {"truncated png", "\x89PNG\r\n\x1A"s, kBinary},
      {"ogg without NUL", "OggS\x01"s, kBinary},
      {"midi header of another length", "MThd\x00\x00\x00\x07"s, kBinary},
      {"riff of another kind", "RIFF\x10\x20\x30\x40XXXX"s, kBinary},
      {"mp4 box longer than the data", "\x00\x00\x00\x20" "ftypmp42\x00\x00\x00\x00isom"s, kBinary},
      {"mp4 box size not a multiple of 4", "\x00\x00\x00\x13" "ftypmp42\x00\x00\x00\x00isommp4"s, kBinary},
      {"mp4 brand only in the version field", "\x00\x00\x00\x14" "ftypisommp41iso2"s, kBinary},
      {"eot one byte short", std::string(33, '\x01') + "LP"s, kBinary},
      {"gzip other method", "\x1F\x8B\x07"s, kBinary},
      {"rar other version", "Rar!\x1A\x07\x02\x00"s, kBinary},
      {"au is not sniffed", ".snd\x00\x00\x00\x18"s, kBinary},
      {"mp3 frame without id3", "\xFF\xFB\x90\x64"s, kText},
  });
}

TEST(Sniff, GroupOrder) {
  check({
      {"bom beats binary bytes", "\xFF\xFE\x00\x00"s, "text/plain; charset=utf-16le"},
      {"icon before embedded opentype", "\x00\x00\x01\x00"s + std::string(30, '\x01') + "LP", "image/x-icon"},
      {"embedded opentype before wasm", "\x00" "asm"s + std::string(30, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"html before xml", "<p><?xml", kHtml},
  });
}

TEST(Sniff, TextOrBinary) {
  check({
      {"empty", "", kText},
      {"prose", "Some prose, nothing more.\n", kText},
      {"stylesheet", "body { color: red; }\n", kText},
      {"utf-8", "caf\xC3\xA9 \xE2\x82\xAC", kText},
      {"white space only", " \t\r\n\x0C", kText},
  });
  // Every byte value, alone after some text.
  for (int b = 0; b < 256; ++b) {
    const bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    const std::string data = "text " + std::string(1, static_cast<char>(b));
    EXPECT_EQ(fd::sniff_content_type(data), binary ? kBinary : kText) << "byte " << b;
  }
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  check({
      {"binary byte at 512", std::string(512, 'a') + "\x00"s, kText},
      {"binary byte at 511", std::string(511, 'a') + "\x00"s, kBinary},
      {"tag ends at 512", std::string(506, ' ') + "<html>", kHtml},
      {"tag ends past 512", std::string(507, ' ') + "<html>", kText},
      {"signature past 512", std::string(512, ' ') + "%PDF-", kText},
  });
}

}  // namespace
