#include "app/net/google_oauth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixture_builder.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
using namespace std::chrono_literals;
using pelto::test::eventually;
using testing::Child;
using testing::EnvGuard;

TEST(Pkce, ChallengeAndUniformCharacters) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::map<char, int> counts;
  const int kStrings = 4000;
  for (int i = 0; i < kStrings; ++i) {
    auto v = random_code_verifier(i % 2 ? 64 : 32);
    ASSERT_EQ(v.size(), i % 2 ? 64u : 32u);
    for (char c : v) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
      ++counts[c];
    }
  }
  ASSERT_EQ(counts.size(), 62u);
  const double expected = kStrings * 48.0 / 62;
  double chi = 0;
  for (const auto& [c, n] : counts) chi += (n - expected) * (n - expected) / expected;
  // 61 degrees of freedom: above 110 happens by chance far less than once in ten thousand runs.
  EXPECT_LT(chi, 110.0);
}

// Sends `bytes` to the loopback port and returns everything the peer answers.
std::string raw_request(int port, const std::string& bytes, bool close_write = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<refused>";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string get(int port, const std::string& target) {
  return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The sign-in's answer can reach the caller a moment before its listener has closed.
bool refused(int port) {
  return pelto::test::eventually([&] { return get(port, "/") == "<refused>"; });
}

std::string page_response(const char* status, const std::string& html) {
  return std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

// A sign-in whose "browser" only writes down the address it was given.
class SignIn : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    browser_ = temp_.write(
        "browser.sh",
        "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.url.tmp\" && mv \"$0.url.tmp\" \"$0.url\"\n");
    ::chmod(browser_.c_str(), 0755);
    EnvGuard::set("PELTO_OPEN_PROGRAM", browser_.string());
    options_.authorize_url = "https://auth.example/o/oauth2/v2/auth";
  }
  std::future<fw::Result<fw::Json>> start(std::string client = "client-1") {
    std::filesystem::remove(browser_.string() + ".url");
    return std::async(std::launch::async, [this, client] {
      return runtime_.block_on(start_google_desktop_oauth(client, options_));
    });
  }
  // The port and state of the sign-in the browser was sent to.
  std::pair<int, std::string> opened() {
    std::string url;
    EXPECT_TRUE(eventually(
        [&] {
          if (!std::filesystem::exists(browser_.string() + ".url")) return false;
          url = temp_.read("browser.sh.url");
          return true;
        },
        20s));
    auto port_at = url.find("127.0.0.1%3A") + 12;
    int port = std::stoi(url.substr(port_at));
    auto state_at = url.find("&state=") + 7;
    return {port, url.substr(state_at, url.find('&', state_at) - state_at)};
  }
  static std::string callback(const std::string& query) {
    return "/oauth/google/callback?" + query;
  }

  EnvGuard env_{{"PELTO_OPEN_PROGRAM"}};
  std::filesystem::path browser_;
  GoogleOAuthOptions options_;
  pelto::async::Runtime runtime_{2};
};

TEST_F(SignIn, CallbacksThatDoNotEndTheSignInAndThoseThatDo) {
  pelto::log::Capture capture;
  options_.head_bound = 300ms;
  auto running = start();
  auto [port, state] = opened();
  EXPECT_EQ(state.size(), 32u);
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(get(port, "/"), not_found);
  EXPECT_EQ(get(port, callback("code=c&state=wrong")), not_found);
  EXPECT_EQ(get(port, callback("code=c")), not_found);
  EXPECT_EQ(raw_request(port, "GET\r\n\r\n"), bad);
  EXPECT_EQ(raw_request(port, "GET /x HTTP/1.1\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n"),
            bad);
  // A connection that sends nothing is answered once its bound has passed.
  EXPECT_EQ(raw_request(port, "", false), bad);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(get(port, callback("error=access_denied&code=c&state=" + state)),
            page_response("HTTP/1.1 400 Bad Request",
                          oauth_result_page("Google login failed",
                                            "Please close this browser tab and try again in "
                                            "PeLto AI Studio.")));
  EXPECT_EQ(running.get().error().message, "Google login failed: access_denied");
  EXPECT_TRUE(refused(port));
  EXPECT_FALSE(capture.contains(state));

  running = start();
  std::tie(port, state) = opened();
  EXPECT_EQ(get(port, callback("state=" + state)).substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(running.get().error().message, "Google callback did not include an authorization code");

  running = start();
  std::tie(port, state) = opened();
  EXPECT_EQ(get(port, callback("code=a%2Bb+c&state=" + state + "&extra=1")),
            page_response("HTTP/1.1 200 OK",
                          oauth_result_page("Google login complete",
                                            "You can close this browser tab and return to "
                                            "PeLto AI Studio.")));
  auto done = running.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["code"], "a+b c");
  EXPECT_EQ((*done)["redirectUri"],
            "http://127.0.0.1:" + std::to_string(port) + "/oauth/google/callback");
  EXPECT_EQ((*done)["codeVerifier"].get<std::string>().size(), 64u);
  EXPECT_TRUE(refused(port));
}

TEST_F(SignIn, EndsByCancelTimeoutOrANewerSignIn) {
  EXPECT_EQ(runtime_.block_on(start_google_desktop_oauth("   ", options_)).error().message,
            "Google desktop client ID is not configured");
  EXPECT_FALSE(std::filesystem::exists(browser_.string() + ".url"));
  cancel_google_desktop_oauth();  // nothing running: nothing happens

  auto first = start();
  auto [port1, state1] = opened();
  auto second = start();
  auto [port2, state2] = opened();
  EXPECT_EQ(first.get().error().message, "Google login cancelled");
  EXPECT_NE(port1, port2);
  EXPECT_NE(state1, state2);
  cancel_google_desktop_oauth();
  EXPECT_EQ(second.get().error().message, "Google login cancelled");
  EXPECT_TRUE(refused(port2));

  options_.deadline = 200ms;
  auto late = start();
  auto [port3, state3] = opened();
  EXPECT_EQ(late.get().error().message, "Google login timed out");
  EXPECT_TRUE(refused(port3));

  EnvGuard::set("PELTO_OPEN_PROGRAM", (temp_path() / "no-browser").string());
  auto none = runtime_.block_on(start_google_desktop_oauth("client", options_));
  EXPECT_TRUE(none.error().message.starts_with("Failed to open system browser: "))
      << none.error().message;
  cancel_google_desktop_oauth();
}

TEST_F(SignIn, AWholeSignInAgainstAScriptedAuthorisationServer) {
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/curl"), "curl");
  Child server({"/usr/bin/python3", pelto::test::fixture_path("app/oauth_server.py").string()}, {});
  auto port = server.read_line(20s);
  ASSERT_TRUE(port);
  options_.authorize_url = "http://127.0.0.1:" + *port + "/o/oauth2/v2/auth";
  auto browser = temp_.write("curl-browser.sh", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n");
  ::chmod(browser.c_str(), 0755);
  EnvGuard::set("PELTO_OPEN_PROGRAM", browser.string());
  pelto::log::Capture capture;
  auto result = runtime_.block_on(start_google_desktop_oauth(" client-1 ", options_));
  ASSERT_TRUE(result) << result.error();
  auto keys = std::vector<std::string>();
  for (auto& [k, v] : result->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "codeVerifier", "redirectUri"}));
  EXPECT_EQ((*result)["code"], "the-code");
  // The pages exchange the code; the server accepts only the verifier behind the challenge.
  Child token({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "--data",
               "code=the-code&code_verifier=" + (*result)["codeVerifier"].get<std::string>(),
               "http://127.0.0.1:" + *port + "/token"},
              {});
  EXPECT_EQ(token.read_line(20s), "200");
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("the-code"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find((*result)["codeVerifier"].get<std::string>()), std::string::npos);
  }
}

}  // namespace
}  // namespace pelto::app
