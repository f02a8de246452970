#include "common/encoding/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

namespace pelto::encoding {
namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    std::string_view raw, std, url_nopad;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std);
    EXPECT_EQ(base64url_encode(c.raw), c.url_nopad);
    EXPECT_EQ(base64_decode(c.std).value(), c.raw);
    EXPECT_EQ(base64url_decode(c.url_nopad).value(), c.raw);
  }
  EXPECT_EQ(base64url_encode("f", true), "Zg==");
  EXPECT_EQ(base64url_decode("Zg==", true).value(), "f");
}

TEST(Base64, StrictDecodingRefusesSloppyInput) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", "Zm9v Yg==", "Zh==", "-_-_", "Z===", "a"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"Zg==", "+/+/", "Zh", "a"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

// Every length of random bytes against OpenSSL's encoder, and back; a bad symbol anywhere, even
// far into the text, is named by its offset.
TEST(Base64, AgreesWithOpenSslAtEveryLengthAndNamesTheFirstBadSymbol) {
  std::string bytes;
  std::uint32_t seed = 12345;
  for (std::size_t n = 0; n < 300; ++n) {
    if (n > 0) bytes.push_back(static_cast<char>((seed = seed * 1103515245 + 12345) >> 16));
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(expected.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n))));
    ASSERT_EQ(base64_encode(bytes), expected) << n;
    ASSERT_EQ(base64_decode(expected).value(), bytes) << n;
    std::string url = expected;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    while (!url.empty() && url.back() == '=') url.pop_back();
    ASSERT_EQ(base64url_encode(bytes), url) << n;
    ASSERT_EQ(base64url_decode(url).value(), bytes) << n;
  }
  const std::string text = base64_encode(bytes);  // 400 symbols, the last one "="
  for (std::size_t at : {0u, 1u, 2u, 3u, 201u, 397u}) {
    for (char bad : {'*', '-', '=', '\x80'}) {
      std::string broken = text;
      broken[at] = bad;
      auto r = base64_decode(broken);
      ASSERT_FALSE(r) << at << bad;
      EXPECT_EQ(r.error().message, "invalid symbol at offset " + std::to_string(at));
    }
  }
  EXPECT_EQ(base64_decode(text.substr(0, 396) + "AB==").error().message, "invalid last symbol");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Sha256, OneShotAndIncrementalAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(UnicodeWhiteSpace, TrimsWhiteSpaceCodePointsAndKeepsEverythingElse) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {" \t\r\n\v\fls -la\n", "ls -la"},
      {"\xc2\xa0git\xe3\x80\x80", "git"},  // NBSP and ideographic space
      {"\xe2\x80\xa8"
       "a b\xe2\x80\xaf\xc2\x85",
       "a b"},                                                     // separators, NNBSP, NEL
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not one
      {" \xff x \xff ", "\xff x \xff"},                            // bytes that are not UTF-8 stay
      {"\xe2\x80 ", "\xe2\x80"},  // a cut sequence is not white space
      {" \xe3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
  }
}

TEST(Random, UuidFormAndUniqueness) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
}

// Ids come from a pool of random bytes: a forked child must not hand out the ids its parent's
// pool still holds.
TEST(Random, AForkedChildMakesOtherIdsThanItsParent) {
  (void)uuid_v4();  // the pool filled, most of it still to give
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = uuid_v4();
    const bool written = ::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string theirs(36, '\0');
  std::size_t got = 0;
  while (got < theirs.size()) {
    const ssize_t n = ::read(out[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, theirs.size());
  EXPECT_NE(uuid_v4(), theirs);
}

}  // namespace
}  // namespace pelto::encoding

TEST(Utf8, EncodesEachLengthAndDecodesBack) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {{U'A', "A"},
                        {0x7F, "\x7F"},
                        {0x80, "\xC2\x80"},
                        {0x7FF, "\xDF\xBF"},
                        {0x800, "\xE0\xA0\x80"},
                        {0xFFFD, "\xEF\xBF\xBD"},
                        {0x10000, "\xF0\x90\x80\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    std::string out = "x";
    pelto::encoding::append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.cp);
    char32_t back = 0;
    EXPECT_EQ(pelto::encoding::decode_utf8_at(out, 1, back), c.bytes.size());
    EXPECT_EQ(back, c.cp);
  }
}
