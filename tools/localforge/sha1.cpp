/*
 * Computes SHA-1 digests and, on top of them, Git blob ids. Bytes given to update() gather in a
 * 64-byte block, and compress() folds each full block into the five-word state. hex() pads the
 * message and prints that state, so it must come last and only once per object.
 */
#include "localforge/sha1.hpp"

#include <array>
#include <cstdint>

namespace localforge {
namespace {

class Sha1 {
 public:
  void update(std::string_view data) {
    for (unsigned char c : data) {
      block_[fill_++] = c;
      if (fill_ == 64) {
        compress();
        fill_ = 0;
      }
    }
    length_ += data.size();
  }

  std::string hex() {
    // Taken before padding, because the update() calls below also add to length_.
    const std::uint64_t bits = length_ * 8;
    static constexpr char zeros[64] = {};
    update(std::string_view("\x80", 1));
    // Zeros run up to offset 56, leaving 8 bytes for the length. With fill_ at 4 that takes 52; at
    // 60 it takes 60, 4 to finish this block and 56 in the next.
    std::size_t pad = fill_ <= 56 ? 56 - fill_ : 120 - fill_;
    update(std::string_view(zeros, pad));
    // Big-endian, filling bytes 56 to 63 directly, so compress() has to be called by hand.
    for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<unsigned char>(bits >> (i * 8));
    compress();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint32_t w : h_)
      for (int i = 28; i >= 0; i -= 4) out += digits[(w >> i) & 0xF];
    return out;
  }

 private:
  static std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void compress() {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t(block_[4 * i]) << 24 | std::uint32_t(block_[4 * i + 1]) << 16 |
             std::uint32_t(block_[4 * i + 2]) << 8 | std::uint32_t(block_[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
  }

  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<unsigned char, 64> block_{};
  std::size_t fill_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::string sha1_hex(std::string_view data) {
  Sha1 s;
  s.update(data);
  return s.hex();
}

std::string git_blob_id(std::string_view data) {
  Sha1 s;
  s.update("blob " + std::to_string(data.size()));
  // The explicit length keeps the NUL, which a view of the bare literal would drop.
  s.update(std::string_view("\0", 1));
  s.update(data);
  return s.hex();
}

}  // namespace localforge
