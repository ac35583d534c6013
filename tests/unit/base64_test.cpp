// links: fd_codec
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/base64.hpp"

namespace b64 = fd::base64;

namespace {

using Outcome = std::variant<std::string, std::size_t>;  // bytes, or error offset

// Comparing outcomes as text makes failures readable, and the differing prefixes keep decoded
// bytes from ever equalling an error offset.
std::string show(const Outcome& o) {
  if (const auto* s = std::get_if<std::string>(&o)) return "bytes \"" + *s + "\"";
  return "error at " + std::to_string(std::get<std::size_t>(o));
}

Outcome outcome(const fd::Result<std::size_t>& r, const char* out) {
  if (r) return std::string(out, *r);
  const std::string prefix = "illegal base64 data at input byte ";
  EXPECT_EQ(r.error().text.substr(0, prefix.size()), prefix);
  return static_cast<std::size_t>(std::stoull(r.error().text.substr(prefix.size())));
}

using Decoder = fd::Result<std::size_t> (*)(std::string_view, char*);

// The 0xAA filler makes a byte that the decoder counted but did not write stand out, where a zero
// could pass for data.
Outcome run(Decoder d, std::string_view in) {
  std::string out(b64::max_decoded_size(in.size()), '\xAA');
  return outcome(d(in, out.data()), out.data());
}

// Input and output start at the same address. The buffer is sized for the larger of the two, but
// the view keeps the input's own length, so the filler is not decoded.
Outcome run_in_place(Decoder d, std::string_view in) {
  std::string buf(in);
  buf.resize(std::max(in.size(), b64::max_decoded_size(in.size())), '\xAA');
  return outcome(d(std::string_view(buf.data(), in.size()), buf.data()), buf.data());
}

// The decoding rules written out plainly, one character at a time: the
// oracle for the fast paths.
Outcome reference(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto skip_breaks = [&](std::size_t& i) {
    while (i < in.size() && (in[i] == '\n' || in[i] == '\r')) ++i;
  };
  std::string out;
  std::size_t i = 0;
  for (;;) {
    // Places without a character stay zero, so a padded group still yields a full 24-bit value
    // below.
    int group[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    bool end = false;
    while (j < 4) {
      if (i == in.size()) {
        if (j == 0) return out;
        // Steps back by the number of characters held, not to where the group began: "QUJDR\nA"
        // ends at 7 with two held, giving 5, which is the line break.
        return i - j;
      }
      const char c = in[i++];
      if (value(c) >= 0) {
        group[j++] = value(c);
      } else if (c == '\n' || c == '\r') {
      } else if (c != '=' || j < 2) {
        // Padding may only follow two or three characters of a group, so "Q===" fails at 1.
        return i - 1;
      } else {
        // Two characters need a second '=', possibly after line breaks. If the input ends first,
        // the error is at its length ("QQ=\n" gives 4); if something else comes, it is just before
        // that character ("QQ= =" gives 2).
        if (j == 2) {
          skip_breaks(i);
          if (i == in.size()) return in.size();
          if (in[i] != '=') return i - 1;
          ++i;
        }
        skip_breaks(i);
        // Only line breaks may follow the padding, so "QQ==QQ==" fails at 4.
        if (i < in.size()) return i;
        end = true;
        break;
      }
    }
    // Four 6-bit values make three bytes: "QUJD" is 16, 20, 9, 3, which gives 0x414243, "ABC".
    const unsigned v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    // Two, three or four characters yield one, two or three bytes.
    out.append(bytes, j - 1);
    if (end) return out;
  }
}

struct Case {
  std::string in;
  Outcome want;
};

std::vector<Case> fixed_cases() {
  using namespace std::string_literals;
  // The suffix on "QUJD\x00"s matters: a plain literal would end at the NUL and turn into the
  // valid "QUJD".
  return {
      {"", ""s},
      {"QQ==", "A"s},
      {"QR==", "A"s},  // unused low bits are not checked
      {"QUI=", "AB"s},
      {"QUJD", "ABC"s},
      {"QQ\n==", "A"s},
      {"\nQUJD\r\n", "ABC"s},
      {"QUJDRA=\n=", "ABCD"s},
      {"Q\r\nU\nJ\rD", "ABC"s},
      {"\r\n\n", ""s},
      {"+/+/", "\xFB\xFF\xBF"s},
      {"QQ", std::size_t{0}},
      {"Q", std::size_t{0}},
      {"QUJ", std::size_t{0}},
      {"QUJDRA", std::size_t{4}},
      {"QUJDR\nA", std::size_t{5}},  // the offset counts the skipped line break
      {"Q Q==", std::size_t{1}},
      {"QUJD\x00"s, std::size_t{4}},
      {"QUJD\xFF", std::size_t{4}},
      {"QUJD-_", std::size_t{4}},  // the URL alphabet is not accepted
      {"====", std::size_t{0}},
      {"=", std::size_t{0}},
      {"Q===", std::size_t{1}},
      {"QQ=", std::size_t{3}},
      {"QQ=\n", std::size_t{4}},
      {"QQ= =", std::size_t{2}},
      {"QUJD=", std::size_t{4}},
      {"QQ==QQ==", std::size_t{4}},
      {"QUJDRA==x", std::size_t{8}},
      {"QUI=\nx", std::size_t{5}},
      {"QUI=\r\n", "AB"s},
  };
}

// The oracle is checked against the table too, since the later tests take their expected results
// from it.
TEST(Base64Decode, FixedCasesOnEveryPath) {
  for (const auto& c : fixed_cases()) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(show(reference(c.in)), show(c.want)) << "oracle";
    EXPECT_EQ(show(run(b64::decode, c.in)), show(c.want));
    EXPECT_EQ(show(run(b64::detail::decode_portable, c.in)), show(c.want));
    EXPECT_EQ(show(run_in_place(b64::decode, c.in)), show(c.want));
  }
}

// A failed append must leave the string as it was; a successful one adds after the existing text.
TEST(Base64Decode, ErrorTextAndAppend) {
  std::string out = "kept";
  auto r = b64::decode_append("QUJDRA", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "illegal base64 data at input byte 4");
  EXPECT_EQ(out, "kept");

  ASSERT_TRUE(b64::decode_append("QUJD\nRA==", out));
  EXPECT_EQ(out, "keptABCD");
  ASSERT_TRUE(b64::decode_append("", out));
  EXPECT_EQ(out, "keptABCD");
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Long inputs go through the vector path; a wrong character or misplaced
// padding anywhere in them must be reported at its own offset.
TEST(Base64Decode, LongInputsRoundTripWithAnyWrapping) {
  std::mt19937 rng(7);
  // The sizes cover all remainders by three (31 leaves one, 32 two, 48 none), and so every padding
  // length.
  for (const std::size_t size : {31u, 32u, 47u, 48u, 96u, 97u, 1000u, 4096u, 65537u}) {
    const std::string data = random_bytes(rng, size);
    // A wrap of 0 means no breaks; 1, 3 and 31 put breaks inside groups of four.
    for (const std::size_t wrap : {0u, 1u, 3u, 4u, 31u, 32u, 60u, 64u, 76u}) {
      for (const bool crlf : {false, true}) {
        std::string text = b64::encode(data, wrap);
        if (crlf) {
          std::string t;
          // encode() breaks lines with "\n" alone, so the CRLF form is made here.
          for (char c : text) c == '\n' ? t += "\r\n" : t += c;
          text = t;
        }
        SCOPED_TRACE("size " + std::to_string(size) + " wrap " + std::to_string(wrap) + (crlf ? " crlf" : ""));
        EXPECT_EQ(show(run(b64::decode, text)), show(data));
        EXPECT_EQ(show(run_in_place(b64::decode, text)), show(data));
        EXPECT_EQ(show(run(b64::detail::decode_portable, text)), show(data));
      }
    }
  }
}

TEST(Base64Decode, BadCharacterAtEveryOffsetOfALongInput) {
  std::mt19937 rng(11);
  const std::string clean = b64::encode(random_bytes(rng, 300));  // 400 characters, no padding
  for (const char bad : {' ', '=', '\0', '\x80', '-', '.'}) {
    for (std::size_t at = 0; at < clean.size(); ++at) {
      std::string text = clean;
      text[at] = bad;
      // The expected result can't simply be an error at `at`: '=' in the last place is valid
      // padding, and the text then decodes to 299 bytes.
      const Outcome want = reference(text);
      ASSERT_EQ(show(run(b64::decode, text)), show(want)) << "at " << at << " bad " << int(bad);
      ASSERT_EQ(show(run_in_place(b64::decode, text)), show(want)) << "at " << at << " bad " << int(bad);
    }
  }
}

// Random texts with line breaks and damage: the dispatched decoder, the
// portable one and in-place decoding all agree with the oracle.
TEST(Base64Decode, DifferentialAgainstReference) {
  std::mt19937 rng(2024);
  const std::string junk = "= \t-_.\x00\x80\xFF\n\r\n\rA/+";
  for (int round = 0; round < 4000; ++round) {
    // Half of the rounds stay below 64 bytes, so short inputs and their tails get as much testing
    // as long ones.
    const std::size_t size = rng() % 2 ? rng() % 64 : rng() % 3000;
    std::string text = b64::encode(random_bytes(rng, size));
    // Line breaks at random places.
    const std::size_t breaks = rng() % 4 == 0 ? 0 : rng() % (text.size() / 8 + 2);
    for (std::size_t k = 0; k < breaks; ++k) {
      // The extra 1 lets a break land after the last character as well.
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      text.insert(at, rng() % 3 == 0 ? "\r\n" : (rng() % 2 ? "\n" : "\r"));
    }
    // Damage in half of the rounds: a replaced, dropped or added character,
    // or a cut.
    if (rng() % 2 && !text.empty()) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = junk[rng() % junk.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, junk[rng() % junk.size()]);
          break;
        default:
          // Cuts off at least one character and, when `at` is 0, the whole text.
          text.resize(at);
      }
    }
    // Damage may still leave a valid text, so the oracle decides whether bytes or an error are
    // expected.
    const Outcome want = reference(text);
    ASSERT_EQ(show(run(b64::decode, text)), show(want)) << testing::PrintToString(text);
    ASSERT_EQ(show(run(b64::detail::decode_portable, text)), show(want)) << testing::PrintToString(text);
    ASSERT_EQ(show(run_in_place(b64::decode, text)), show(want)) << testing::PrintToString(text);
  }
}

// Decoding into the same buffer with the output starting before the input,
// as when a JSON answer is decoded back into itself.
TEST(Base64Decode, OutputBeforeInputInOneBuffer) {
  std::mt19937 rng(5);
  for (const std::size_t lead : {0u, 1u, 9u, 100u}) {
    const std::string data = random_bytes(rng, 5000);
    // The output begins `lead` bytes before the input. Four characters give at most three bytes,
    // so output written group by group stays behind the reading position even with a lead of 0.
    std::string buf = std::string(lead, '{') + b64::encode(data, 76);
    const std::string_view in(buf.data() + lead, buf.size() - lead);
    auto r = b64::decode(in, buf.data());
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.data(), *r), data) << "lead " << lead;
  }
}

// A break follows every `wrap` characters, padding included, even within a group. A full last line
// gets one too ("foobar" at 4), while a shorter last line does not: "foob" at 3 splits its eight
// characters into 3, 3 and 2.
TEST(Base64Encode, PaddingAndWrapping) {
  const struct {
    std::string_view in;
    std::size_t wrap;
    std::string_view want;
  } cases[] = {
      {"", 0, ""},
      {"f", 0, "Zg=="},
      {"fo", 0, "Zm8="},
      {"foo", 0, "Zm9v"},
      {"foobar", 0, "Zm9vYmFy"},
      {"\xFB\xFF\xBF", 0, "+/+/"},
      {"foobar", 4, "Zm9v\nYmFy\n"},
      {"foob", 3, "Zm9\nvYg\n=="},
      {"fooba", 6, "Zm9vYm\nE="},
  };
  for (const auto& c : cases) EXPECT_EQ(b64::encode(c.in, c.wrap), c.want) << c.in << " wrap " << c.wrap;
}

}  // namespace
