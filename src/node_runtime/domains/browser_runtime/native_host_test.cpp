#include "node_runtime/domains/browser_runtime/native_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/encoding/encoding.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::node_runtime::browser_runtime {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the browser derives from an extension's public key.
std::string extension_id_of(const std::string& base64_der) {
  auto der = encoding::base64_decode(base64_der);
  EXPECT_TRUE(der);
  std::string hex = encoding::sha256_hex(der.value_or(""));
  std::string id;
  for (char c : hex.substr(0, 32)) {
    id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  }
  return id;
}

TEST(ExtensionIds, TheBuiltInIdsAreThoseOfTheCommittedKeys) {
  const std::filesystem::path dir = std::filesystem::path(PELTO_SOURCE_DIR) / "browser-extension";
  auto manifest = nlohmann::json::parse(read_file(dir / "manifest.json"));
  EXPECT_EQ(extension_id_of(manifest["key"].get<std::string>()), kCompanionExtensionId);
  std::string second = read_file(dir / "second-channel.pub");
  while (!second.empty() && (second.back() == '\n' || second.back() == '\r')) second.pop_back();
  EXPECT_EQ(extension_id_of(second), kSecondChannelExtensionId);
}

TEST(ExtensionIds, TheSettingAddsWellFormedIdsAndSetsTheOthersAside) {
  test::ScopedEnv extra("PELTO_EXTRA_EXTENSION_IDS",
                        " " + std::string(32, 'b') + ",nope,," + std::string(32, 'q'));
  auto ids = allowed_extension_ids();
  ASSERT_EQ(ids.allowed.size(), 3u);
  EXPECT_EQ(ids.allowed[2], std::string(32, 'b'));
  EXPECT_EQ(ids.malformed, (std::vector<std::string>{"nope", std::string(32, 'q')}));
  EXPECT_TRUE(
      is_allowed_extension_origin("chrome-extension://" + std::string(32, 'b') + "/", ids.allowed));
}

}  // namespace
}  // namespace pelto::node_runtime::browser_runtime
