// libproc's descriptor calls over Linux's /proc: a process's descriptors from /proc/<pid>/fd,
// and a socket's information from the TCP and UDP tables of its network namespace
// (/proc/<pid>/net/tcp, tcp6, udp, udp6), laid out as processes.hpp documents.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/desktop/system/processes.hpp"

namespace pelto::desktop {

namespace fs = std::filesystem;

namespace {

int fail_with(int error) {
  errno = error;
  return 0;
}

// The descriptor's link target ("socket:[123]", "pipe:[7]", a path), or the errno.
std::expected<std::string, int> fd_target(const fs::path& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return std::unexpected(errno);
  return std::string(target, static_cast<std::size_t>(n));
}

std::uint32_t fd_type(std::string_view target) {
  if (target.starts_with("socket:[")) return kProxFdTypeSocket;
  if (target.starts_with("pipe:[")) return kProxFdTypePipe;
  return kProxFdTypeVnode;
}

// Linux numbers the TCP states from 1 (established); macOS from 0 (closed), 1 (listen).
std::int32_t macos_tcp_state(unsigned linux_state) {
  static constexpr std::array<std::int32_t, 12> kStates = {0, 4, 2, 3, 6, 9, 10, 0, 5, 8, 1, 7};
  return linux_state < kStates.size() ? kStates[linux_state] : 0;
}

template <class T>
bool parse_hex(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

// One line of a /proc/net table: its local address and port, its state and its inode.
struct SocketLine {
  std::array<std::uint8_t, 16> address{};
  std::size_t address_bytes = 0;
  std::uint16_t port = 0;
  unsigned state = 0;
  std::string inode;
};

bool parse_socket_line(const std::string& line, SocketLine& out) {
  std::istringstream words(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
  if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> out.inode)) {
    return false;
  }
  const auto colon = local.find(':');
  if (colon == std::string::npos ||
      !parse_hex(std::string_view(local).substr(colon + 1), out.port) ||
      !parse_hex(std::string_view(state), out.state)) {
    return false;
  }
  // The kernel prints each 32-bit word of the address as a number in this machine's byte
  // order: copied back as such, the words are the address's bytes again.
  const std::string_view hex = std::string_view(local).substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  out.address_bytes = hex.size() / 2;
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    if (!parse_hex(hex.substr(word * 8, 8), value)) return false;
    std::memcpy(out.address.data() + word * 4, &value, 4);
  }
  return true;
}

void put_i32(unsigned char* record, int offset, std::int32_t value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// Fills the record from the table line of the socket with `inode`; false when no table has it.
bool fill_from_tables(const fs::path& net, std::string_view inode, unsigned char* record) {
  struct Table {
    const char* name;
    bool tcp;
    std::uint8_t version;
  };
  static constexpr Table kTables[] = {{"tcp", true, kSocketIpV4},
                                      {"tcp6", true, kSocketIpV6},
                                      {"udp", false, kSocketIpV4},
                                      {"udp6", false, kSocketIpV6}};
  for (const auto& table : kTables) {
    std::ifstream in(net / table.name);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      SocketLine socket;
      if (!parse_socket_line(line, socket) || socket.inode != inode) continue;
      put_i32(record, kSocketKindOffset, table.tcp ? kSocketKindTcp : kSocketKindIn);
      const std::uint16_t port =
          static_cast<std::uint16_t>((socket.port >> 8) | (socket.port << 8));
      put_i32(record, kSocketLocalPortOffset, port);
      record[kSocketIpFlagsOffset] = table.version;
      std::memcpy(record + kSocketLocalAddressOffset + 16 - socket.address_bytes,
                  socket.address.data(), socket.address_bytes);
      if (table.tcp) put_i32(record, kSocketTcpStateOffset, macos_tcp_state(socket.state));
      return true;
    }
  }
  return false;
}

}  // namespace

int ProcProcessTable::proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer,
                                   int buffer_size) {
  if (flavor != kProcPidListFds)
    return ProcessTable::proc_pidinfo(pid, flavor, arg, buffer, buffer_size);
  if (pid <= 0 || !buffer || buffer_size < 0) return fail_with(EINVAL);
  const fs::path folder = root_ / std::to_string(pid) / "fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail_with(errno == ENOENT ? ESRCH : errno == EACCES ? EPERM : errno);
  auto* out = static_cast<unsigned char*>(buffer);
  int written = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::int32_t fd = 0;
    const std::string_view name = entry->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    if (buffer_size - written < kProcFdInfoSize) break;
    auto target = fd_target(folder / name);
    if (!target) continue;  // closed while listed
    const std::uint32_t type = fd_type(*target);
    std::memcpy(out + written, &fd, 4);
    std::memcpy(out + written + 4, &type, 4);
    written += kProcFdInfoSize;
  }
  ::closedir(dir);
  return written;
}

int ProcProcessTable::proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffer_size) {
  if (flavor != kProcPidFdSocketInfo || pid <= 0 || !buffer) return fail_with(EINVAL);
  if (buffer_size < kSocketFdInfoSize) return fail_with(ENOMEM);
  const fs::path process = root_ / std::to_string(pid);
  auto target = fd_target(process / "fd" / std::to_string(fd));
  if (!target) {
    std::error_code ec;
    return fail_with(fs::exists(process, ec) ? (target.error() == EACCES ? EPERM : EBADF) : ESRCH);
  }
  if (!target->starts_with("socket:[") || !target->ends_with("]")) return fail_with(EBADF);
  const std::string_view inode = std::string_view(*target).substr(8, target->size() - 9);
  auto* record = static_cast<unsigned char*>(buffer);
  std::memset(record, 0, kSocketFdInfoSize);
  // A socket of another family (a Unix socket) keeps the generic kind 0.
  fill_from_tables(process / "net", inode, record);
  return kSocketFdInfoSize;
}

}  // namespace pelto::desktop
