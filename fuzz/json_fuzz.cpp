// links: fd_codec
// needs: src/platform/json.cpp
// The JSON field reader on arbitrary documents, against an independent
// reading of the same document by a small validator written from the JSON
// grammar (any nesting, numbers of any size, a lone surrogate escape read as
// U+FFFD):
//   - a document is accepted exactly when it is well-formed JSON whose top
//     level is an object or null and whose asked-for members hold strings or
//     null;
//   - an accepted document has its fields set from the last member that
//     matches (exact name, or the name in another letter case), strings
//     decoded with every byte that is not valid UTF-8 read as U+FFFD; a
//     number field takes the number's text as written;
//   - a refused document changes no field, and its error text is a short
//     message (it does not echo the document);
//   - the in-place reader agrees with the copying one.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace {

namespace json = fd::json;

void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): ", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The names asked for; none holds a letter that folds outside ASCII.
constexpr std::array<std::string_view, 2> kTexts = {"encoding", "content"};
constexpr std::string_view kNumber = "size";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The top-level members of a document, as read by the small validator below.
struct Member {
  std::string key;
  enum class Kind { String, Number, Null, Other } kind;
  std::string text;  // string value (escapes decoded, bytes raw) or number text
};

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A JSON reader written from the grammar (RFC 8259), independent of the one
// under test: iterative, any nesting depth, numbers of any size; a \u escape
// of a surrogate that is not part of a pair reads as U+FFFD.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  enum class Top { Object, Null, Other };
  // Nothing when the document is not well-formed.
  std::optional<Top> run(std::vector<Member>& members) {
    std::vector<char> stack;  // '{' or '['
    std::optional<Top> top;
    std::string key;
    ws();
    for (;;) {
      // A value starts here.
      const bool member = stack.size() == 1 && stack[0] == '{';
      if (i_ >= s_.size()) return std::nullopt;
      char c = s_[i_];
      Member m{key, Member::Kind::Other, {}};
      if (c == '{' || c == '[') {
        if (!top) top = c == '{' ? Top::Object : Top::Other;
        if (member) members.push_back(m);
        stack.push_back(c);
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          stack.pop_back();
        } else if (c == '{') {
          if (!read_key(key)) return std::nullopt;
          continue;
        } else {
          continue;
        }
      } else {
        if (c == '"') {
          m.kind = Member::Kind::String;
          if (!string(m.text)) return std::nullopt;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          m.kind = Member::Kind::Number;
          std::size_t from = i_;
          if (!number()) return std::nullopt;
          m.text = std::string(s_.substr(from, i_ - from));
        } else if (literal("null")) {
          m.kind = Member::Kind::Null;
        } else if (!literal("true") && !literal("false")) {
          return std::nullopt;
        }
        if (!top) top = m.kind == Member::Kind::Null ? Top::Null : Top::Other;
        if (member) members.push_back(std::move(m));
      }
      // After a value: close containers, or go on to the next element.
      for (;;) {
        ws();
        if (stack.empty()) return i_ == s_.size() ? top : std::nullopt;
        if (i_ >= s_.size()) return std::nullopt;
        char d = s_[i_++];
        if (d == ',') {
          ws();
          if (stack.back() == '{' && !read_key(key)) return std::nullopt;
          break;
        }
        if (d != (stack.back() == '{' ? '}' : ']')) return std::nullopt;
        stack.pop_back();
      }
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    return true;
  }
  bool string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned v = 0;
          if (!hex4(v)) return false;
          if (v >= 0xD800 && v < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            std::size_t back = i_;
            i_ += 2;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              put_utf8(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            i_ = back;  // the next escape stands on its own
          }
          put_utf8(out, v >= 0xD800 && v < 0xE000 ? 0xFFFD : v);
          break;
        }
        default: return false;
      }
    }
  }
  bool read_key(std::string& key) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    key.clear();
    if (!string(key)) return false;
    ws();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    ws();
    return true;
  }
};

// Every byte that does not belong to a valid UTF-8 sequence becomes U+FFFD.
std::string replace_invalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (b(k) & 0xC0) == 0x80;
    if (ok && n == 3) ok = !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) > 0x9F);
    if (ok && n == 4) ok = !(c == 0xF0 && b(1) < 0x90) && !(c == 0xF4 && b(1) > 0x8F);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Expected {
  bool ok = false;
  std::array<std::optional<std::string>, 2> texts;  // nullopt: left as it was
  std::optional<std::string> number;
};

std::optional<Expected> oracle(std::string_view doc) {
  std::vector<Member> members;
  auto top = Validator(doc).run(members);
  if (!top) return std::nullopt;
  Expected e;
  if (*top == Validator::Top::Null) {
    e.ok = true;
    return e;
  }
  if (*top != Validator::Top::Object) return e;
  for (const Member& m : members) {
    for (std::size_t f = 0; f < kTexts.size(); ++f) {
      if (!ascii_iequals(m.key, kTexts[f])) continue;
      if (m.kind == Member::Kind::String) e.texts[f] = replace_invalid(m.text);
      else if (m.kind != Member::Kind::Null) return e;  // neither string nor null: an error
    }
    if (m.key == kNumber && m.kind == Member::Kind::Number) e.number = m.text;
  }
  e.ok = true;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  const std::string sentinel = "\x01unset";

  std::array<std::string, 2> values = {sentinel, sentinel};
  std::optional<std::string> number;
  const json::TextField texts[] = {{kTexts[0], &values[0]}, {kTexts[1], &values[1]}};
  const json::NumberField numbers[] = {{kNumber, &number}};
  auto got = json::read_fields(doc, texts, numbers);

  if (!got) {
    if (values[0] != sentinel || values[1] != sentinel || number) fail("a refused document changed a field", doc);
    // Error texts are short messages with an offset; one that echoed the
    // document would grow with it. (Searching the text for the document
    // instead would let the fuzzer, which sees that comparison, write the
    // message itself as the document.)
    if (got.error().text.size() > 200) fail("an error text longer than any fixed message", doc);
  }

  auto want = oracle(doc);
  bool want_ok = want && want->ok;
  if (got.has_value() != want_ok)
    fail(got ? "accepted a document that should be refused" : "refused a document that should be accepted", doc);
  if (got && want_ok) {
    for (std::size_t f = 0; f < kTexts.size(); ++f) {
      const std::string& expect = want->texts[f] ? *want->texts[f] : sentinel;
      if (values[f] != expect) fail("a text field holds the wrong value", doc);
    }
    if (number != want->number) fail("the number field holds the wrong value", doc);
  }

  // The in-place reader: "content" as a view, "encoding" as a copy.
  std::string buf(doc);
  std::string enc = sentinel;
  std::string_view content = "\x01unset";
  std::optional<std::string> number2;
  const json::TextField texts2[] = {{kTexts[0], &enc}};
  const json::ViewField views[] = {{kTexts[1], &content}};
  const json::NumberField numbers2[] = {{kNumber, &number2}};
  auto got2 = json::read_fields_in_place(buf, texts2, views, numbers2);
  if (got2.has_value() != got.has_value()) fail("in-place and copying readers disagree on success", doc);
  if (!got2 && got2.error().text != got.error().text) fail("in-place and copying readers disagree on the error", doc);
  if (got2) {
    if (enc != values[0]) fail("in-place and copying readers disagree on a text field", doc);
    if (number2 != number) fail("in-place and copying readers disagree on the number field", doc);
    std::string content_text = content == "\x01unset" ? sentinel : replace_invalid(content);
    if (content_text != values[1]) fail("in-place view and copied text differ", doc);
  }
  return 0;
}
