#include "node_runtime/gateway/device_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime {
namespace {

namespace enc = pelto::encoding;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(DeviceIdentity, Base64ToUrl) {
  EXPECT_EQ(base64_to_url(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64_to_url(std::string("\x00", 1)), "AA");
  EXPECT_EQ(base64_to_url(""), "");
}

TEST(DeviceIdentity, NewIdentityShapeAndIndependentlyVerifiedSignature) {
  pelto::test::TempDir dir;
  const auto id = device_identity_generate();
  EXPECT_TRUE(std::regex_match(id.device_id, std::regex("[0-9a-f]{64}")));
  ASSERT_EQ(id.public_key.size(), 44u);
  ASSERT_EQ(id.private_key.size(), 44u);
  EXPECT_EQ(id.public_key.back(), '=');
  auto pub = enc::base64_decode(id.public_key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(id.device_id, enc::sha256_hex(*pub));
  EXPECT_GT(id.created_at_ms, 1'600'000'000'000u);

  auto sig = device_identity_sign(id, "v1|payload||");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(testing::openssl_verifies(dir.path(), *pub, "v1|payload||", *sig));
  EXPECT_FALSE(testing::openssl_verifies(dir.path(), *pub, "v1|payload|x|", *sig));

  DeviceIdentity bad = id;
  bad.private_key = enc::base64_encode(std::string(31, 'k'));
  EXPECT_FALSE(device_identity_sign(bad, "x"));
  bad.private_key = "not base64!";
  EXPECT_FALSE(device_identity_sign(bad, "x"));
}

TEST(DeviceIdentity, CreatedFileIsPrivateAndStable) {
  pelto::test::TempDir dir;
  pelto::log::Capture capture;
  const auto first = device_identity_load(dir.path());
  const auto file = device_identity_path(dir.path());
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  const auto text = dir.read("identity/device-identity.json");
  EXPECT_EQ(text, device_identity_pretty(first));
  EXPECT_EQ(text.substr(0, 17), "{\n  \"deviceId\": \"");
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(capture.contains("Device identity saved to system keychain"));
  // The credential store keeps nothing across entries, so the file is what is read
  // back; in this process the cached identity answers.
  EXPECT_EQ(device_identity_load(dir.path()), first);
}

TEST(DeviceIdentity, ConcurrentFirstLoadsAgree) {
  pelto::test::TempDir dir;
  std::vector<std::future<DeviceIdentity>> loads;
  for (int i = 0; i < 8; ++i) {
    loads.push_back(
        std::async(std::launch::async, [&] { return device_identity_load(dir.path()); }));
  }
  const auto first = loads[0].get();
  for (std::size_t i = 1; i < loads.size(); ++i) EXPECT_EQ(loads[i].get(), first);
  auto stored = pelto::json::parse(dir.read("identity/device-identity.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*read_device_identity(*stored), first);
}

TEST(DeviceIdentity, FileFixtures) {
  const auto good = device_identity_generate();
  const std::string fields = "\"deviceId\":\"" + good.device_id + "\",\"publicKey\":\"" +
                             good.public_key + "\",\"privateKey\":\"" + good.private_key + "\"";
  struct Case {
    const char* label;
    std::string text;
    bool kept;            // the file's identity is used
    const char* warning;  // expected warning, or nullptr
  };
  const Case cases[] = {
      {"object", "{" + fields + ",\"createdAtMs\":5}", true, nullptr},
      {"extra key", "{" + fields + ",\"createdAtMs\":5,\"note\":[1,2]}", true, nullptr},
      {"array form",
       "[\"" + good.device_id + "\",\"" + good.public_key + "\",\"" + good.private_key + "\",5]",
       true, nullptr},
      {"empty public key",
       "{\"deviceId\":\"" + good.device_id + "\",\"publicKey\":\"\",\"privateKey\":\"" +
           good.private_key + "\",\"createdAtMs\":5}",
       false, "Device identity file has empty fields, regenerating"},
      {"missing createdAtMs", "{" + fields + "}", false,
       "Device identity file corrupted (missing field `createdAtMs`), regenerating"},
      {"corrupted", "{\"deviceId\":", false, "Device identity file corrupted ("},
      {"repeated key", "{" + fields + ",\"createdAtMs\":5,\"createdAtMs\":6}", false,
       "Device identity file corrupted (duplicate field `createdAtMs`), regenerating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pelto::test::TempDir dir;
    dir.write("identity/device-identity.json", c.text);
    pelto::log::Capture capture;
    const auto loaded = device_identity_load(dir.path());
    if (c.kept) {
      EXPECT_EQ(loaded.device_id, good.device_id);
      EXPECT_EQ(loaded.created_at_ms, 5u);
      EXPECT_TRUE(capture.contains("Migrating device identity from disk to system keychain"));
      EXPECT_EQ(dir.read("identity/device-identity.json"), c.text);  // left as it was
    } else {
      EXPECT_NE(loaded.device_id, good.device_id);
      EXPECT_TRUE(capture.contains(c.warning));
      auto stored = pelto::json::parse(dir.read("identity/device-identity.json"));
      ASSERT_TRUE(stored);
      EXPECT_EQ(*read_device_identity(*stored), loaded);
      EXPECT_EQ(mode_of(device_identity_path(dir.path())), 0600u);
    }
  }
}

TEST(DeviceIdentity, UnreadableFileIsReplaced) {
  pelto::test::TempDir dir;
  std::filesystem::create_directories(dir / "identity/device-identity.json");  // a directory
  pelto::log::Capture capture;
  const auto loaded = device_identity_load(dir.path());
  EXPECT_FALSE(loaded.device_id.empty());
  EXPECT_TRUE(capture.contains("Cannot read device identity file ("));
  EXPECT_TRUE(capture.contains("Failed to save device identity: "));
}

}  // namespace
}  // namespace pelto::node_runtime
