#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unused_port.hpp"

namespace pelto::app {
namespace {

namespace br = pelto::node_runtime::browser_runtime;
using nlohmann::json;

const std::string kOrigin = "chrome-extension://" + std::string(br::kCompanionExtensionId) + "/";

// The built executable as a browser starts it: the origin among its arguments, frames on
// its standard input and output.
class Host {
 public:
  Host(const std::filesystem::path& data_dir, std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string env_dir = "PELTO_DATA_DIR=" + data_dir.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open((data_dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(PELTO_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::putenv(env_dir.data());
      ::execv(PELTO_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Host() {
    close_input();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }

  void send_raw(const std::string& bytes) { (void)!::write(to_, bytes.data(), bytes.size()); }
  void send(const std::string& body) {
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    send_raw(std::string(reinterpret_cast<const char*>(&n), 4) + body);
  }
  // One reply frame's bytes, or nothing when the output ended.
  std::optional<std::string> reply() {
    std::uint32_t n = 0;
    if (!read_exact(reinterpret_cast<char*>(&n), 4)) return std::nullopt;
    std::string body(n, '\0');
    if (!read_exact(body.data(), n)) return std::nullopt;
    return body;
  }
  json ask(const std::string& body) {
    send(body);
    auto r = reply();
    return r ? json::parse(*r) : json("<no reply>");
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  int exit_status() {
    close_input();
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }
  std::string rest_of_output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(from_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  bool read_exact(char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(from_, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::optional<int> status_;
};

class NativeHostMode : public ::testing::Test {
 protected:
  // A listening loopback socket, as the running application's hub.
  int listen_port() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }
  void pairing(const std::string& text) { dir_.write("browser-link.json", text); }

  test::TempDir dir_;
  int listener_ = -1;
};

TEST_F(NativeHostMode, PairingAnswersFromTheFileAfterProbingThePort) {
  Host host(dir_.path(), {kOrigin});
  EXPECT_EQ(
      host.ask(R"({"type":"pair"})"),
      json::parse(
          R"({"ok":false,"reason":"not_running","message":"the desktop app is not running"})"));
  const int port = listen_port();
  pairing(R"({"port":)" + std::to_string(port) +
          R"(,"token":"t0k","hostVersion":"9.9.9","protocolVersion":7,"extra":[1]})");
  host.send(R"({"type":"pair"})");
  // Compact with sorted keys, as json.dumps(sort_keys=True, separators=(",", ":")) writes it.
  EXPECT_EQ(host.reply(), R"({"hostVersion":"9.9.9","ok":true,"port":)" + std::to_string(port) +
                              R"(,"protocolVersion":7,"token":"t0k"})");

  struct Case {
    std::string file;
    std::string reason;
  };
  const std::vector<Case> files = {
      {R"({"port":1,"hostVersion":"1","protocolVersion":1})", "unreadable"},
      {R"({"port":70000,"token":"t","hostVersion":"1","protocolVersion":1})", "unreadable"},
      {R"({"port":)" + std::to_string(port) +
           R"(,"token":"t","hostVersion":"1","protocolVersion":1} x)",
       "unreadable"},
      // Not UTF-8: the reader's error quotes the byte, and the answer carries U+FFFD for it.
      {"\x80", "unreadable"},
      {R"({"port":)" + std::to_string(pelto::test::unused_loopback_port()) +
           R"(,"token":"t","hostVersion":"1","protocolVersion":1})",
       "not_running"},
  };
  for (const auto& c : files) {
    pairing(c.file);
    auto r = host.ask(R"({"type":"pair"})");
    EXPECT_EQ(r["reason"], c.reason) << c.file;
    if (c.reason == "unreadable") {
      EXPECT_TRUE(r["message"].get<std::string>().starts_with("pairing file unreadable: ")) << r;
    }
  }
  for (const char* odd : {R"({"type":"PAIR"})", R"({"type":1})", "[]", R"("pair")"}) {
    EXPECT_EQ(
        host.ask(odd),
        json::parse(R"({"ok":false,"reason":"unreadable","message":"unknown native message"})"))
        << odd;
  }
  // A message of the largest size is still read and answered.
  pairing(R"({"port":)" + std::to_string(port) +
          R"(,"token":"t","hostVersion":"1","protocolVersion":1})");
  std::string big = R"({"type":"pair","pad":")";
  big += std::string(br::kMaxNativeMessage - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), br::kMaxNativeMessage);
  EXPECT_EQ(host.ask(big)["ok"], true);
  EXPECT_EQ(host.exit_status(), 0);
  EXPECT_EQ(dir_.read("stderr.txt"), "");
}

// The pairing file is read only as a regular file of at most 64 KiB beneath the data folder:
// one linked to /dev/zero, a FIFO or a larger file is "unreadable" at once, never read whole.
TEST_F(NativeHostMode, ThePairingFileIsReadWithinABoundAndNeverThroughALink) {
  const int port = listen_port();
  const std::string record = R"({"port":)" + std::to_string(port) +
                             R"(,"token":"t","hostVersion":"1","protocolVersion":1})";
  const auto file = dir_.path() / "browser-link.json";
  Host host(dir_.path(), {kOrigin});
  const auto unreadable = [&](const char* what) {
    auto r = host.ask(R"({"type":"pair"})");
    EXPECT_EQ(r["reason"], "unreadable") << what << ": " << r;
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("pairing file unreadable: ")) << r;
  };
  std::filesystem::create_symlink("/dev/zero", file);
  unreadable("a link to /dev/zero");
  std::filesystem::remove(file);
  dir_.write("real.json", record);
  std::filesystem::create_symlink(dir_.path() / "real.json", file);
  unreadable("a link to a pairing record");
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  unreadable("a FIFO");
  std::filesystem::remove(file);
  pairing(record + std::string(64 * 1024 + 1 - record.size(), ' '));
  unreadable("a file of 64 KiB and one byte");
  // At the bound the record is still read and answered.
  pairing(record + std::string(64 * 1024 - record.size(), ' '));
  EXPECT_EQ(host.ask(R"({"type":"pair"})")["ok"], true);
  EXPECT_EQ(host.exit_status(), 0);
  EXPECT_EQ(dir_.read("stderr.txt"), "");
}

TEST_F(NativeHostMode, TheChannelsFaultsEndTheHostWithoutAReply) {
  struct Case {
    std::string bytes;
    int status;
  };
  std::uint32_t too_long = br::kMaxNativeMessage + 1;
  std::uint32_t five = 5;
  const std::vector<Case> cases = {
      {std::string(reinterpret_cast<const char*>(&too_long), 4) + "{}", 1},
      {"", 0},
      {"\x02\x00", 1},
      {std::string(reinterpret_cast<const char*>(&five), 4) + "{}", 1},
      {std::string("\x03\x00\x00\x00", 4) + "{x}", 1},
  };
  for (const auto& c : cases) {
    Host host(dir_.path(), {kOrigin});
    host.send_raw(c.bytes);
    EXPECT_EQ(host.exit_status(), c.status);
    EXPECT_EQ(host.rest_of_output(), "");
    EXPECT_EQ(dir_.read("stderr.txt"), "");
  }
}

TEST_F(NativeHostMode, OnlyTheAllowedOriginsPairAndTheHostKeepsReading) {
  const std::string id(br::kCompanionExtensionId);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<std::pair<std::string, bool>> origins = {
      {"chrome-extension://" + id, true},
      {"chrome-extension://" + id + "///", true},
      {"chrome-extension://" + std::string(br::kSecondChannelExtensionId) + "/", true},
      {"chrome-extension://" + id + "/x", false},
      {"chrome-extension://" + upper + "/", false},
      {"chrome-extension://", false},
      {"chrome-extension://" + std::string(32, 'a') + "/", false},
  };
  for (const auto& [origin, allowed] : origins) {
    Host host(dir_.path(), {"--flag", origin});
    for (int i = 0; i < 2; ++i) {
      auto r = host.ask(R"({"type":"pair"})");
      if (allowed) {
        EXPECT_EQ(r["reason"], "not_running") << origin;
      } else {
        EXPECT_EQ(r["message"], "this extension is not allowed to pair with the desktop app")
            << origin;
      }
    }
    EXPECT_EQ(host.exit_status(), 0);
  }
  EXPECT_TRUE(br::is_allowed_extension_origin("chrome-extension://" + std::string(32, 'a'),
                                              {std::string(32, 'a')}));
}

TEST(NativeHostOrigin, OnlyALaterArgumentSelectsHostMode) {
  const std::string origin = "chrome-extension://abc/";
  const char* host_args[] = {"pelto", "--x", origin.c_str()};
  EXPECT_EQ(br::native_host_origin(3, host_args), origin);
  const char* first_only[] = {origin.c_str(), "--page-channel"};
  EXPECT_FALSE(br::native_host_origin(2, first_only));
  const char* unrelated[] = {"pelto", "report.xlsx", "chrome-extension:/"};
  EXPECT_FALSE(br::native_host_origin(3, unrelated));
  const char* bad_utf8[] = {"pelto", "\xff", origin.c_str()};
  EXPECT_FALSE(br::native_host_origin(3, bad_utf8));
}

}  // namespace
}  // namespace pelto::app
