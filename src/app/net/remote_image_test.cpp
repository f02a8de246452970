#include "app/net/remote_image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

#include "app/menu/icons.hpp"
#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "tests/support/app/channel_client.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/fixture_builder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/websocket/test_ca.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
using namespace std::chrono_literals;
using testing::Child;

IpAddress ip(std::string_view text) { return parse_ip_address(text).value(); }

TEST(GlobalAddresses, TableAndIpv4InsideIpv6) {
  struct Row {
    const char* address;
    bool global;
  } rows[] = {
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"169.254.1.1", false},
      {"172.31.255.255", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"224.0.0.1", false},
      {"0.1.2.3", false},
      {"255.255.255.255", false},
      {"100.128.0.1", true},
      {"172.32.0.1", true},
      {"203.0.113.5", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"2001:db8::1", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::10.0.0.1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"2002:a00:1::", false},
      {"2002:808:808::", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_global_ip_address(ip(r.address)), r.global) << r.address;
}

// The rule agrees with membership in the range list, as Python's ipaddress computes it.
TEST(GlobalAddresses, AgreesWithPythonOverASample) {
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  std::mt19937 rng(7);
  std::vector<std::string> sample;
  for (int i = 0; i < 3000; ++i) {
    std::uint32_t a = rng();
    // Lean towards the edges of the ranges.
    static const std::uint32_t kBases[] = {0x0A000000, 0x64400000, 0x7F000000, 0xA9FE0000,
                                           0xAC100000, 0xC0000000, 0xC0A80000, 0xE0000000};
    if (i % 2) a = kBases[rng() % 8] + (rng() % 3 == 0 ? -1 - (rng() % 4) : rng() % 0x400000);
    sample.push_back(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255));
    if (i % 3 == 0) sample.push_back("::ffff:" + sample.back());
  }
  pelto::test::TempDir dir;
  auto input = dir.path() / "sample.txt";
  {
    std::ofstream out(input);
    for (const auto& s : sample) out << s << "\n";
  }
  const std::string script = R"(
import ipaddress, sys
nets4 = [ipaddress.ip_network(n) for n in ['0.0.0.0/8','10.0.0.0/8','100.64.0.0/10','127.0.0.0/8',
  '169.254.0.0/16','172.16.0.0/12','192.0.0.0/16','192.168.0.0/16','224.0.0.0/3']]
for line in open(sys.argv[1]):
    a = ipaddress.ip_address(line.strip())
    if a.version == 6 and a.ipv4_mapped: a = a.ipv4_mapped
    print('1' if not any(a in n for n in nets4) else '0')
)";
  Child py({"/usr/bin/python3", "-c", script, input.string()}, {});
  for (const auto& s : sample) {
    auto line = py.read_line(20s);
    ASSERT_TRUE(line) << s;
    ASSERT_EQ(is_global_ip_address(ip(s)), *line == "1") << s;
  }
}

// The scripted image server, and a fetcher whose resolver maps every name to it.
class RemoteImage : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    png_ = temp_path() / "image.png";
    std::ofstream(png_, std::ios::binary) << about_icon_png();
  }
  bool serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     pelto::test::fixture_path("app/image_server.py").string(),
                                     png_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    auto port = server_->read_line(20s);
    if (!port) return false;
    port_ = std::stoi(*port);
    return true;
  }
  RemoteImageFetcher to_server() {
    RemoteImageFetcher f;
    f.resolve = [this](const std::string& host, std::uint16_t) {
      ++lookups_;
      seen_host_ = host;
      return std::expected<std::vector<IpAddress>, std::string>(
          std::vector<IpAddress>{ip("127.0.0.1")});
    };
    f.allowed = [](const IpAddress& a) { return a == ip("127.0.0.1"); };
    return f;
  }
  fw::Result<fw::Json> fetch(const std::string& url, RemoteImageFetcher f) {
    return runtime_.block_on(fetch_remote_image(url, std::move(f)));
  }
  std::string url(const std::string& path, const std::string& host = "images.test") {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  static std::string text(const fw::Result<fw::Json>& r) {
    return r ? r->dump() : r.error().message;
  }

  pelto::async::Runtime runtime_{2};
  std::filesystem::path png_;
  std::unique_ptr<Child> server_;
  int port_ = 0;
  std::atomic<int> lookups_ = 0;
  std::string seen_host_;
};

// The response's blocks as the HTTP client hands them over: only the final block decides, and
// what comes after it (a chunked body's trailers) changes nothing.
TEST(RemoteImageReply, TheFinalHeaderBlockDecides) {
  auto read = [](std::vector<std::string> lines, std::string body) {
    RemoteImageReply reply;
    bool reading = true;
    for (const auto& line : lines) reading = reading && reply.header_line(line);
    if (reading) reading = reply.body(body);
    for (std::string_view trailer :
         {"Content-Type: text/html\r\n", "HTTP/1.1 104 Odd\r\n", "\r\n"}) {
      if (reading) reading = reply.header_line(trailer);
    }
    return reply.result(reading);
  };
  auto png = read({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                   "Content-Type: image/PNG; x=y\r\n", "\r\n"},
                  "\x89PNG");
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ((*png)["mime"], "image/png");
  auto html = read({"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n", "\r\n"}, "<p>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message, "not an image");
  auto missing = read({"HTTP/1.1 404 Not Found\r\n", "Content-Type: image/png\r\n", "\r\n"}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not fetch");
}

TEST_F(RemoteImage, RefusalsBeforeAnyRequest) {
  auto f = system_remote_image_fetcher();
  struct Row {
    std::string url, error;
  } rows[] = {
      {"nope", "not a URL"},
      {"ftp://h/x", "unsupported scheme ftp"},
      {"http://u@h/", "credentials in URL"},
      {"http://:p@h/", "credentials in URL"},
      {"http://127.0.0.1/", "that address is not reachable"},
      {"http://10.1.2.3/", "that address is not reachable"},
      {"http://100.64.0.1/", "that address is not reachable"},
      {"http://169.254.1.1/", "that address is not reachable"},
      {"http://172.31.255.255/", "that address is not reachable"},
      {"http://192.0.2.1/", "that address is not reachable"},
      {"http://192.168.1.1/", "that address is not reachable"},
      {"http://224.0.0.1/", "that address is not reachable"},
      {"HTTP://localhost/", "that address is not reachable"},
      {"http:///x", "no host"},
  };
  for (const auto& r : rows) EXPECT_EQ(text(fetch(r.url, f)), r.error) << r.url;
}

TEST_F(RemoteImage, ThroughTheSeamToALoopbackServer) {
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  ASSERT_TRUE(serve());
  auto png = fetch(url("/png"), to_server());
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ((*png)["mime"], "image/png");
  Child b64({"/bin/sh", "-c", "base64 -w0 \"$0\"; echo", png_.string()}, {});
  auto expected = b64.read_line(20s);
  ASSERT_TRUE(expected);
  EXPECT_EQ((*png)["base64"], *expected);
  EXPECT_EQ(seen_host_, "images.test");

  struct Row {
    std::string path, result;
  } rows[] = {
      {"/svg", "not an image"},        {"/redirect", "could not fetch"},
      {"/missing", "could not fetch"}, {"/announced", "too large"},
      {"/endless", "too large"},       {"/empty", "too large"},
  };
  for (const auto& r : rows) EXPECT_EQ(text(fetch(url(r.path), to_server())), r.result) << r.path;
  auto exact = fetch(url("/exact"), to_server());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ((*exact)["base64"].get<std::string>().size(), 13'981'016u);

  auto quick = to_server();
  quick.timeout = 500ms;
  EXPECT_EQ(text(fetch(url("/stall"), quick)), "could not fetch");
}

TEST_F(RemoteImage, TheCheckedAddressIsTheOneConnectedTo) {
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  ASSERT_TRUE(serve());
  auto rebinding = to_server();
  rebinding.resolve = [this](const std::string&, std::uint16_t) {
    int n = lookups_++;
    return std::expected<std::vector<IpAddress>, std::string>(
        std::vector<IpAddress>{ip(n == 0 ? "127.0.0.1" : "127.0.0.2")});
  };
  rebinding.allowed = [](const IpAddress&) { return true; };
  auto host = fetch(url("/host", "pinned.test"), rebinding);
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(lookups_, 1);
  EXPECT_EQ(pelto::encoding::base64_decode((*host)["base64"].get<std::string>()).value(),
            "pinned.test:" + std::to_string(port_));

  // The check decides on every resolved address, and what it refuses is refused.
  auto mixed = to_server();
  mixed.resolve = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<IpAddress>, std::string>(
        std::vector<IpAddress>{ip("8.8.8.8"), ip("10.0.0.1")});
  };
  mixed.allowed = is_global_ip_address;
  EXPECT_EQ(text(fetch(url("/png"), mixed)), "that address is not reachable");
  for (const char* answer : {"::ffff:127.0.0.1", "fd00::1", "fe80::1", "64:ff9b::a00:1"}) {
    auto one = mixed;
    one.resolve = [answer](const std::string&, std::uint16_t) {
      return std::expected<std::vector<IpAddress>, std::string>(std::vector<IpAddress>{ip(answer)});
    };
    EXPECT_EQ(text(fetch(url("/png"), one)), "that address is not reachable") << answer;
  }
  auto failing = mixed;
  std::string asked;
  failing.resolve = [&](const std::string& h, std::uint16_t) {
    asked = h;
    return std::expected<std::vector<IpAddress>, std::string>(std::unexpected("no such host"));
  };
  EXPECT_EQ(text(fetch("http://[::1]/", failing)), "could not resolve host");
  EXPECT_EQ(asked, "[::1]");
  failing.resolve = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<IpAddress>, std::string>(std::vector<IpAddress>{});
  };
  EXPECT_EQ(text(fetch(url("/png"), failing)), "could not resolve host");
}

TEST_F(RemoteImage, HttpsChecksTheNameAtThePinnedAddressWithoutAProxy) {
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  auto ca = pelto::test::TestCa::generate();
  ASSERT_TRUE(ca) << ca.error();
  auto cert = temp_.write("cert.pem", ca->cert_pem);
  auto key = temp_.write("key.pem", ca->key_pem);
  ASSERT_TRUE(serve({"--tls", cert.string(), key.string()}));
  auto tls = to_server();
  tls.ca_file = ca->write_ca_file(temp_path()).string();
  // A proxy that answers nothing: a request sent through it could never succeed.
  testing::EnvGuard env({"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
    testing::EnvGuard::set(name, "http://127.0.0.1:9");
  auto good = fetch("https://localhost:" + std::to_string(port_) + "/png", tls);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)["mime"], "image/png");
  // The certificate names localhost, not this name: refused though the address is the same.
  EXPECT_EQ(text(fetch("https://images.test:" + std::to_string(port_) + "/png", tls)),
            "could not fetch");
}

}  // namespace
}  // namespace pelto::app
