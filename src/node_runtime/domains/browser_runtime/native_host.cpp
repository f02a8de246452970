#include "node_runtime/domains/browser_runtime/native_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/encoding/encoding.hpp"
#include "common/files/dir.hpp"
#include "common/json/json.hpp"

namespace pelto::node_runtime::browser_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";

enum class Read { Ok, End, Failed };

// Exactly `n` bytes; End when the input ends before the first byte of a frame only matters
// to the caller.
Read read_exact(int fd, char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Read::Failed;
    if (r == 0) return Read::End;
    got += static_cast<std::size_t>(r);
  }
  return Read::Ok;
}

bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct PairingRecord {
  std::uint16_t port = 0;
  std::string token;
  std::string host_version;
  std::uint32_t protocol_version = 0;
};

// The strict reader: each field once with its type, unknown keys skipped, nothing after.
std::expected<PairingRecord, std::string> read_pairing(const std::string& text) {
  auto parsed = pelto::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  json value = pelto::json::to_nlohmann(*parsed);
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  PairingRecord record;
  auto field = [&](const char* name) -> std::expected<const json*, std::string> {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected("missing field `" + std::string(name) + "`");
    return &*it;
  };
  auto port = field("port");
  if (!port) return std::unexpected(port.error());
  if (!(*port)->is_number_unsigned() || (*port)->get<std::uint64_t>() > 65535) {
    return std::unexpected(std::string("invalid value for `port`: expected u16"));
  }
  record.port = static_cast<std::uint16_t>((*port)->get<std::uint64_t>());
  for (auto [name, out] :
       {std::pair{"token", &record.token}, std::pair{"hostVersion", &record.host_version}}) {
    auto f = field(name);
    if (!f) return std::unexpected(f.error());
    if (!(*f)->is_string())
      return std::unexpected("invalid type for `" + std::string(name) + "`: expected a string");
    *out = (*f)->get<std::string>();
  }
  auto protocol = field("protocolVersion");
  if (!protocol) return std::unexpected(protocol.error());
  if (!(*protocol)->is_number_unsigned() || (*protocol)->get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected(std::string("invalid value for `protocolVersion`: expected u32"));
  }
  record.protocol_version = static_cast<std::uint32_t>((*protocol)->get<std::uint64_t>());
  return record;
}

bool probe(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The pairing file is read whole, but only a regular file beneath the data folder (no link at
// its name, so /dev/zero or a FIFO planted there is never read) and at most this much of it.
constexpr std::size_t kMaxPairingFile = 64 * 1024;

pelto::files::Result<std::string> read_pairing_file(const fs::path& file) {
  pelto::files::Dir folder;  // a bare name lies in the working directory
  if (file.has_parent_path()) {
    auto opened = pelto::files::Dir::open(file.parent_path());
    if (!opened) return std::unexpected(std::move(opened.error()));
    folder = std::move(*opened);
  }
  return pelto::files::read_bounded_beneath(folder, file.filename(), kMaxPairingFile);
}

json pairing_reply(const fs::path& file) {
  auto bytes = read_pairing_file(file);
  if (!bytes) {
    if (bytes.error().code == ENOENT)
      return native_host_error_reply("not_running", "the desktop app is not running");
    return native_host_error_reply("unreadable",
                                   "pairing file unreadable: " + bytes.error().reason());
  }
  auto record = read_pairing(*bytes);
  if (!record)
    return native_host_error_reply("unreadable", "pairing file unreadable: " + record.error());
  if (!probe(record->port))
    return native_host_error_reply("not_running", "the desktop app is not running");
  return json{{"ok", true},
              {"port", record->port},
              {"token", record->token},
              {"hostVersion", record->host_version},
              {"protocolVersion", record->protocol_version}};
}

}  // namespace

bool is_extension_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

ExtensionIds allowed_extension_ids() {
  ExtensionIds ids;
  ids.allowed = {std::string(kCompanionExtensionId), std::string(kSecondChannelExtensionId)};
  if (const char* extra = std::getenv("PELTO_EXTRA_EXTENSION_IDS")) {
    std::stringstream list(extra);
    std::string item;
    while (std::getline(list, item, ',')) {
      std::string id(pelto::encoding::trim_unicode_white_space(item));
      if (id.empty()) continue;
      if (is_extension_id(id)) {
        ids.allowed.push_back(std::move(id));
      } else {
        ids.malformed.push_back(std::move(id));
      }
    }
  }
  return ids;
}

bool is_allowed_extension_origin(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.size() < kOriginPrefix.size() || !origin.starts_with(kOriginPrefix)) return false;
  std::string_view id = origin.substr(kOriginPrefix.size());
  while (id.ends_with('/')) id.remove_suffix(1);
  if (!is_extension_id(id)) return false;
  for (const auto& a : allowed) {
    if (a == id) return true;
  }
  return false;
}

json native_host_error_reply(std::string reason, std::string message) {
  return json{{"ok", false}, {"reason", std::move(reason)}, {"message", std::move(message)}};
}

std::optional<std::string> native_host_origin(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (!pelto::encoding::is_valid_utf8(arg)) break;
    if (i == 0) continue;
    if (arg.size() >= kOriginPrefix.size() && arg.starts_with(kOriginPrefix))
      return std::string(arg);
  }
  return std::nullopt;
}

int native_host_loop(const std::string& origin, int in_fd, int out_fd,
                     const fs::path& pairing_file) {
  const auto allowed = allowed_extension_ids().allowed;
  std::string body;
  for (;;) {
    std::uint32_t length = 0;
    std::size_t got = 0;
    switch (read_exact(in_fd, reinterpret_cast<char*>(&length), sizeof length, got)) {
      case Read::End:
        // The browser closing its end between frames is the normal end; a length cut short
        // is a broken channel.
        return got == 0 ? 0 : 1;
      case Read::Failed:
        return 1;
      case Read::Ok:
        break;
    }
    if (length > kMaxNativeMessage) return 1;
    body.resize(length);
    if (read_exact(in_fd, body.data(), length, got) != Read::Ok) return 1;
    json message = json::parse(body, nullptr, false);
    if (message.is_discarded()) return 1;
    json reply;
    if (!is_allowed_extension_origin(origin, allowed)) {
      reply = native_host_error_reply("unreadable",
                                      "this extension is not allowed to pair with the desktop app");
    } else if (!message.is_object() || !message.contains("type") || message["type"] != "pair") {
      reply = native_host_error_reply("unreadable", "unknown native message");
    } else {
      reply = pairing_reply(pairing_file);
    }
    // The project's writer: a pairing file's bytes that are not UTF-8, quoted in an error,
    // become U+FFFD instead of an exception that would end the host.
    const std::string text = pelto::json::dump(reply);
    const auto size = static_cast<std::uint32_t>(text.size());
    if (!write_all(out_fd, reinterpret_cast<const char*>(&size), sizeof size) ||
        !write_all(out_fd, text.data(), text.size())) {
      return 1;
    }
  }
}

}  // namespace pelto::node_runtime::browser_runtime
