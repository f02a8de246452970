#include "tendril/core/adapter/adapter_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {

// A PNG whose IHDR says what is given; the rest is one empty IDAT and IEND (checksums zero,
// which png_dimensions does not read).
std::string header(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace = 0,
                   std::uint32_t length = 13, const char* type = "IHDR") {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  png += be(length) + type + be(w) + be(h);
  png += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
  png += be(0);
  return png + be(0) + "IEND" + be(0);
}

TEST(PngDimensions, HeaderTable) {
  struct Case {
    std::string bytes;
    std::optional<PngSize> expected;
    const char* what;
  };
  const std::vector<Case> cases = {
      {header(3, 2, 8, 6), PngSize{3, 2}, "rgba 8"},
      {header(3, 2, 8, 6, 1), PngSize{3, 2}, "interlaced"},
      {header(1, 67'108'864, 1, 0), PngSize{1, 67'108'864}, "64 Mi pixels"},
      {header(2, 33'554'433, 1, 0), std::nullopt, "over 64 Mi pixels"},
      {header(3, 2, 16, 3).substr(0, 33), std::nullopt, "33 bytes of type 3 depth 16"},
      {header(0, 2, 8, 6), std::nullopt, "zero width"},
      {header(3, 2, 8, 6, 2), std::nullopt, "interlace 2"},
      {header(3, 2, 8, 5), std::nullopt, "colour type 5"},
      {header(3, 2, 4, 2), std::nullopt, "truecolour depth 4"},
      {header(3, 2, 8, 6, 0, 14), std::nullopt, "IHDR length 14"},
      {header(3, 2, 8, 6, 0, 13, "IHDX"), std::nullopt, "not IHDR"},
      {header(3, 2, 8, 6).substr(0, 32), std::nullopt, "32 bytes"},
      {"GIF89a" + header(3, 2, 8, 6).substr(6), std::nullopt, "not a PNG signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(png_dimensions(c.bytes), c.expected) << c.what;
  EXPECT_EQ(png_dimensions(header(1, 1, 8, 6) + std::string(kMaxPngBytes, '\0')), std::nullopt);
}

TEST(PngDimensions, AgreesWithPngcheckOnRealFiles) {
  PELTO_REQUIRE_PEER(std::system("command -v pngcheck >/dev/null") == 0, "pngcheck");
  pelto::test::TempDir dir;
  // Python's standard library writes one small valid PNG for every type/depth pair.
  const std::string script = R"(
import struct, sys, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
pairs = [(0,1),(0,2),(0,4),(0,8),(0,16),(3,1),(3,2),(3,4),(3,8),(2,8),(2,16),(4,8),(4,16),(6,8),(6,16)]
channels = {0:1, 2:3, 3:1, 4:2, 6:4}
for colour, depth in pairs:
    w, h = 5, 3
    row = b'\0' + bytes((w * channels[colour] * depth + 7) // 8)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, 0))
    if colour == 3: data += chunk(b'PLTE', bytes(3 * (1 << depth)))
    data += chunk(b'IDAT', zlib.compress(row * h)) + chunk(b'IEND', b'')
    open('%s/t%d_d%d.png' % (sys.argv[1], colour, depth), 'wb').write(data)
)";
  const auto py = dir.write("make.py", script);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + dir.path().string()).c_str()),
            0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".png") continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const bool valid = std::system(("pngcheck -q " + entry.path().string()).c_str()) == 0;
    EXPECT_TRUE(valid) << entry.path();
    EXPECT_EQ(png_dimensions(bytes), (PngSize{5, 3})) << entry.path();
    // A header cut inside IHDR is refused, as pngcheck refuses the file.
    EXPECT_EQ(png_dimensions(bytes.substr(0, 24)), std::nullopt);
  }
  EXPECT_EQ(files, 15);
}

TEST(RequireNonempty, RefusesAMissingToken) {
  EXPECT_EQ(require_nonempty(std::string("macos-proc-v1:1:2"), "window").value(),
            "macos-proc-v1:1:2");
  for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto refused = require_nonempty(token, "focused window");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::Internal);
    EXPECT_EQ(refused.error().message,
              "The focused window has no process instance token to report as the target");
    EXPECT_EQ(refused.error().delivery, DispatchDisposition::NotDelivered);
  }
}

}  // namespace
}  // namespace tendril
