#include "node_runtime/config/system_facts.hpp"

#include <sys/utsname.h>

#include <cctype>

namespace pelto::node_runtime {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Uname {
  std::string sysname;
  std::string machine;
};

const Uname& read_uname() {
  static const Uname facts = [] {
    Uname u;
    struct utsname buf{};
    if (uname(&buf) == 0) {
      u.sysname = buf.sysname;
      u.machine = buf.machine;
    }
    return u;
  }();
  return facts;
}

}  // namespace

std::string normalize_os_name(std::string_view sysname) {
  const std::string s = lower(sysname);
  if (s == "darwin") return "macos";
  if (s.empty()) return "unknown";
  return s;
}

std::string normalize_arch_name(std::string_view machine) {
  const std::string m = lower(machine);
  if (m == "arm64") return "aarch64";
  if (m == "amd64" || m == "x64") return "x86_64";
  if (m.empty()) return "unknown";
  return m;
}

const std::string& os_name() {
  static const std::string name = normalize_os_name(read_uname().sysname);
  return name;
}

const std::string& arch_name() {
  static const std::string name = normalize_arch_name(read_uname().machine);
  return name;
}

}  // namespace pelto::node_runtime
