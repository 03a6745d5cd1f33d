// The crypto seam on this system's provider: digests against known values (one-shot and fed
// in pieces), the comparison, and random bytes.
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Writes two lowercase digits per byte, high half first, so the byte 0xDA becomes "da". N lets one
// helper take both the 20-byte SHA-1 and the 32-byte SHA-256 result.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The byte is unsigned, so the shift gives an index from 0 to 15; a negative signed char would
    // index before the table.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The expected digests are compared as text, so they must be lowercase hex like the output of hex.
// The input is a std::string because one case holds a NUL in the middle.
struct Vector {
  std::string data;
  const char* sha1;
  const char* sha256;
};

// Expected values from CPython's hashlib.
const std::vector<Vector>& vectors() {
  // Built on the first call and shared by both digest tests, so the million-byte input is made
  // once.
  static const std::vector<Vector> v = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"Привет, мир", "26014e5a98a861906afa0bf7256861add8482b0a",
       "2a2e76364df5ab8f0441d9c88bf7688f7f565f0f6b92a877cc94263e123021e3"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8",
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

}  // namespace

TEST(PlatformCrypto, DigestsMatchKnownValues) {
  for (const Vector& v : vectors()) {
    EXPECT_EQ(hex(platform::sha1(v.data)), v.sha1) << v.data.size() << " bytes";
    EXPECT_EQ(hex(platform::sha256(v.data)), v.sha256) << v.data.size() << " bytes";
  }
}

TEST(PlatformCrypto, AStreamFedInPiecesGivesTheOneShotDigest) {
  for (const Vector& v : vectors()) {
    // 64 is the SHA-256 block size, 7 makes pieces straddle block borders, and 65536 spans many
    // blocks at once: the million-byte input then goes in as 15 full pieces and a last one of
    // 16960.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65536}}) {
      platform::Sha256Stream s;
      // For the empty input the loop body does not run, so finish is also checked on a stream that
      // was given no data.
      for (std::size_t at = 0; at < v.data.size(); at += piece)
        s.update(v.data.data() + at, std::min(piece, v.data.size() - at));
      EXPECT_EQ(hex(s.finish()), v.sha256) << v.data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(PlatformCrypto, ConstantTimeEqualComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The pairs cover a difference in the last byte, in the length alone, and behind a NUL, where a
  // comparison of C strings would stop early and report equality.
  const Case cases[] = {
      {"", "", true},
      {"token-1", "token-1", true},
      {"token-1", "token-2", false},
      {"token", "token-1", false},  // a prefix
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past an embedded NUL
  };
  for (const Case& c : cases) EXPECT_EQ(platform::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(PlatformCrypto, SecureRandomFillsTheWholeBuffer) {
  // The last 64 bytes all keeping their 0xAA by chance: one in 2^512.
  std::vector<unsigned char> a(4096, 0xAA), b(4096, 0xAA);
  platform::secure_random(a);
  platform::secure_random(b);
  EXPECT_NE(a, b);
  // Comparing the two buffers would still pass if only their beginning had been filled, so the
  // tail is checked for the 0xAA it started with.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](unsigned char c) { return c == 0xAA; }));
  std::vector<unsigned char> none;
  // An empty buffer is valid input and must not be reported as a failure.
  EXPECT_NO_THROW(platform::secure_random(none));
}
