// The automation library's reference-map file, read back from disk.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tendril/core/refs/ref_map.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = tendril::parse_ref_map(pelto::fuzz::as_text(data, size));
  if (!map) return 0;
  for (const auto& [id, entry] : map->inner) (void)tendril::validate_ref_entry(entry);
  if (!tendril::validate_ref_map(*map)) return 0;

  // A map that reads and validates is written, and what is written reads back the same.
  auto written = tendril::serialize_ref_map(*map);
  if (!written) pelto::fuzz::fail("a valid map cannot be written");
  auto reread = tendril::parse_ref_map(*written);
  if (!reread) pelto::fuzz::fail("a written map does not read: " + reread.error().message);
  if (!tendril::validate_ref_map(*reread)) pelto::fuzz::fail("a written map does not validate");
  auto rewritten = tendril::serialize_ref_map(*reread);
  if (!rewritten || *rewritten != *written) pelto::fuzz::fail("the map round trip changed it");
  return 0;
}
