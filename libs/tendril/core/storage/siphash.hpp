#pragma once
// Keyed SipHash-1-3 and the per-thread random keys that name temporary files and
// snapshot ids, so that names differ between processes and threads.

#include <cstdint>
#include <string_view>

namespace tendril {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// Keys drawn at random once per thread; every call hands out the next key pair
// (the first key goes up by one each time, the second stays).
struct HashKeys {
  std::uint64_t k0 = 0, k1 = 0;
};
HashKeys next_thread_hash_keys();

}  // namespace tendril
