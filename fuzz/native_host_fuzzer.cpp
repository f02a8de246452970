// The native-messaging host: the input holds the pairing file and then, after the first NUL,
// the bytes the browser writes (length-prefixed JSON). The loop ends with status 0 or 1, and
// every frame it writes is a length-prefixed JSON object with "ok" beside what it says.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/json/json.hpp"
#include "fuzz_support.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"

namespace {

// A file descriptor of memory holding `bytes`, read from its start.
int memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("native-host", MFD_CLOEXEC);
  if (fd < 0) pelto::fuzz::fail("memfd_create failed");
  if (!bytes.empty() &&
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    pelto::fuzz::fail("cannot fill a memory file");
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace br = pelto::node_runtime::browser_runtime;
  if (size > (1u << 20)) return 0;
  const auto parts = pelto::fuzz::split_parts(pelto::fuzz::as_text(data, size), {"", ""});
  const auto pairing = pelto::fuzz::scratch_dir() / "browser-link.json";
  if (parts[0] == "-") {
    std::error_code ec;
    std::filesystem::remove(pairing, ec);
  } else {
    pelto::fuzz::write_file(pairing, parts[0]);
  }
  const int in = memory_file(parts[1]);
  const int out = memory_file({});
  const std::string origin = "chrome-extension://" + std::string(br::kCompanionExtensionId) + "/";
  const int status = br::native_host_loop(origin, in, out, pairing);
  if (status != 0 && status != 1) pelto::fuzz::fail("an exit status other than 0 and 1");

  const auto written = ::lseek(out, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(written), '\0');
  if (written > 0 && ::pread(out, bytes.data(), bytes.size(), 0) != written) {
    pelto::fuzz::fail("cannot read the host's output back");
  }
  ::close(in);
  ::close(out);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::uint32_t length = 0;
    if (rest.size() < sizeof length) pelto::fuzz::fail("a reply cut inside its length");
    std::memcpy(&length, rest.data(), sizeof length);
    rest.remove_prefix(sizeof length);
    if (rest.size() < length) pelto::fuzz::fail("a reply shorter than its length");
    auto reply = pelto::json::parse(rest.substr(0, length));
    if (!reply || !reply->is_object() || !reply->find("ok")) {
      pelto::fuzz::fail("a reply that is not a JSON object with \"ok\"");
    }
    rest.remove_prefix(length);
  }
  return 0;
}
