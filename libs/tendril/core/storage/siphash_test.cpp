#include "tendril/core/storage/siphash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tendril {
namespace {

// Golden values from tests/fixtures/tendril/golden_hashes.py (checked there against
// CPython's own SipHash-1-3).
TEST(SipHash13, MatchesIndependentGoldenValues) {
  std::ifstream in(std::string(PELTO_SOURCE_DIR) + "/tests/fixtures/tendril/golden_hashes.txt");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    std::size_t n = 0;
    std::string expected;
    if (!(fields >> tag) || tag != "siphash13") continue;
    fields >> n >> expected;
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL, bytes), std::stoull(expected))
        << "length " << n;
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

TEST(SipHash13, ThreadKeysAdvanceTheFirstHalf) {
  const HashKeys a = next_thread_hash_keys();
  const HashKeys b = next_thread_hash_keys();
  EXPECT_EQ(b.k0, a.k0 + 1);
  EXPECT_EQ(b.k1, a.k1);
}

}  // namespace
}  // namespace tendril
