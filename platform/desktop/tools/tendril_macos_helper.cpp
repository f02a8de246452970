// Stand-in for the clipboard helper "tendril-macos-helper" that ships beside the application:
// one request per run, the operation as the first argument (and an image's width, height and
// scale after "write:image"), the payload on standard input, and one JSON header line and the
// payload on the descriptor TENDRIL_MACOS_HELPER_OUTPUT_FD names. It serves the pasteboard
// store of the folder it is installed in, since it is started with nothing else in its
// environment. A file "tendril-macos-helper.faults" beside it (a JSON object) makes it
// misbehave, so the client's checks can be driven:
//   "hang": true             write "tendril-macos-helper.pid" (its own pid, then a child's in
//                            its process group) and wait forever, never reading its input
//   "exit_silently": true    exit 1 without output
//   "echo": {...}            echo these values in place of protocol, build, token, operation
//   "header_bytes": n        pad the header to exactly n bytes before its line feed
//   "payload_len_delta": d   state a payload length d bytes off
//   "committed": false       leave "delivery" out of a write's metadata
//   "reply": {...}           members that replace those of the reply's header (a failure
//                            reply, other metadata), and "payload" its payload text (or
//                            "payload_hex" its bytes in hexadecimal)
//   "exit_code": n           exit with n after replying
//   "record_environ": true   copy its environment to "tendril-macos-helper.environ"

#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/files/files.hpp"
#include "platform/desktop/system/pasteboard.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace dt = pelto::desktop;

constexpr std::string_view kFileUrls = "public.file-url";
constexpr std::string_view kImageSize = "pelto.image-size";
constexpr std::size_t kInputLimit = 67'108'864;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The input of an operation that does not store it, read to its end (or to one byte past the
// limit) straight into one buffer of that size: only the pages the input fills are ever
// touched, and nothing is copied or freed on the way as a growing buffer is.
std::string read_input() {
  std::string in;
  std::size_t used = 0;
  in.resize_and_overwrite(kInputLimit + 1, [&](char* p, std::size_t) {
    while (used < kInputLimit + 1) {
      const ssize_t got = ::read(0, p + used, kInputLimit + 1 - used);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
    }
    return used;
  });
  return in;
}

[[noreturn]] void hang(const fs::path& folder) {
  std::string pids = std::to_string(::getpid()) + "\n";
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  pids += std::to_string(child) + "\n";
  std::ofstream(folder / "tendril-macos-helper.pid") << pids;
  for (;;) ::pause();
}

struct Reply {
  json header = json::object();
  std::string payload;
  std::optional<dt::PasteboardStoredData> stored;  // the payload, where the store keeps it
};

Reply failure(std::string_view code, std::string_view message) {
  Reply r;
  r.header = {{"ok", false}, {"error_code", code}, {"message", message}};
  return r;
}

Reply committed() {
  Reply r;
  r.header = {{"ok", true}, {"metadata", {{"delivery", "committed_verified"}}}};
  return r;
}

Reply read_reply(dt::Pasteboard& board, std::string_view kind) {
  Reply r;
  r.header = {{"ok", true}};
  const bool any = kind == "auto";
  if (any || kind == "text") {
    if (auto text = board.stored_data(dt::kPasteboardText)) {
      r.header["metadata"] = {{"kind", "text"}};
      r.stored = std::move(text);
      return r;
    }
  }
  if (any || kind == "image") {
    auto bytes = board.stored_data(dt::kPasteboardPng);
    auto size = board.data(kImageSize);
    if (bytes) {
      std::uint64_t width = 0, height = 0;
      if (size) std::istringstream(*size) >> width >> height;
      r.header["metadata"] = {{"kind", "image"}, {"width", width}, {"height", height}};
      r.stored = std::move(bytes);
      return r;
    }
  }
  if (any || kind == "file_urls") {
    if (auto urls = board.stored_data(kFileUrls)) {
      r.header["metadata"] = {{"kind", "file_urls"}};
      r.stored = std::move(urls);
      return r;
    }
  }
  if (!any && kind != "text" && kind != "image" && kind != "file_urls")
    return failure("INVALID_ARGS", "Unknown read kind");
  r.header["metadata"] = {{"kind", "none"}};
  return r;
}

Reply stored(const dt::DesktopResult<std::int64_t>& done) {
  if (!done)
    return failure(
        done.error().code == dt::DesktopError::Code::TooLarge ? "INVALID_ARGS" : "ACTION_FAILED",
        done.error().message);
  return committed();
}

Reply serve(dt::Pasteboard& board, const std::string& operation,
            const std::vector<std::string>& args) {
  // Text and images go from the input straight into the store.
  if (operation == "write:text")
    return stored(board.replace_contents_from(dt::kPasteboardText, 0, kInputLimit, {}));
  if (operation == "write:image" && args.size() == 3) {
    return stored(board.replace_contents_from(
        dt::kPasteboardPng, 0, kInputLimit, {{std::string(kImageSize), args[0] + " " + args[1]}}));
  }
  const std::string input = read_input();
  if (input.size() > kInputLimit) return failure("INVALID_ARGS", "The input is too long");
  if (operation == "clear") {
    board.clear_contents();
    return committed();
  }
  if (operation == "write:file_urls") {
    const json urls = json::parse(input, nullptr, false);
    if (!urls.is_array()) return failure("INVALID_ARGS", "File URLs must be a JSON array");
    board.replace_contents({{std::string(kFileUrls), urls.dump()}});
    return committed();
  }
  if (operation == "write:image")
    return failure("INVALID_ARGS", "write:image takes width height scale");
  if (operation.starts_with("read:")) return read_reply(board, operation.substr(5));
  return failure("INVALID_ARGS", "Unknown operation");
}

// The stored bytes sent from the store's own pages, never read into this process; through a
// buffer where the output takes no sendfile.
bool send_stored(const dt::PasteboardStoredData& data, int out) {
  off_t at = static_cast<off_t>(data.offset);
  std::uint64_t left = data.size;
  while (left > 0) {
    const ssize_t sent = ::sendfile(out, data.file.get(), &at, left);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EINVAL && left == data.size) {
      std::string bytes(left, '\0');
      return ::pread(data.file.get(), bytes.data(), left, at) == static_cast<ssize_t>(left) &&
             pelto::files::write_fully(out, bytes) == 0;
    }
    if (sent <= 0) return false;
    left -= static_cast<std::uint64_t>(sent);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path folder = self.parent_path();
  json faults = json::parse(slurp(folder / "tendril-macos-helper.faults"), nullptr, false);
  if (!faults.is_object()) faults = json::object();

  if (faults.value("record_environ", false)) {
    std::ofstream(folder / "tendril-macos-helper.environ", std::ios::binary)
        << slurp("/proc/self/environ");
  }
  if (faults.value("hang", false)) hang(folder);
  if (faults.value("exit_silently", false)) return 1;

  const std::string operation = argc > 1 ? argv[1] : "";
  const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);

  Reply reply;
  if (env("TENDRIL_MACOS_HELPER_MODE") != "clipboard" ||
      env("TENDRIL_MACOS_HELPER_PROTOCOL") != "1" || env("TENDRIL_MACOS_HELPER_TOKEN").empty()) {
    read_input();
    reply = failure("INVALID_ARGS", "Not started as a clipboard helper");
  } else {
    dt::Pasteboard board(folder);
    reply = serve(board, operation, args);
    if (!faults.value("committed", true) && reply.header.contains("metadata") &&
        reply.header["metadata"].is_object())
      reply.header["metadata"].erase("delivery");
  }
  if (faults.contains("reply") && faults["reply"].is_object()) {
    for (const auto& [key, value] : faults["reply"].items()) {
      if (key == "payload") {
        reply.stored.reset();
        reply.payload = value.get<std::string>();
      } else if (key == "payload_hex") {
        reply.stored.reset();
        const std::string hex = value.get<std::string>();
        reply.payload.clear();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          reply.payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      } else
        reply.header[key] = value;
    }
  }
  json& h = reply.header;
  h["protocol"] = "1";
  h["build"] = env("TENDRIL_MACOS_HELPER_BUILD");
  h["token"] = env("TENDRIL_MACOS_HELPER_TOKEN");
  h["operation"] = operation;
  if (faults.contains("echo") && faults["echo"].is_object()) {
    for (const auto& [key, value] : faults["echo"].items()) h[key] = value;
  }
  const std::uint64_t payload_size = reply.stored ? reply.stored->size : reply.payload.size();
  h["payload_len"] = static_cast<std::int64_t>(payload_size) + faults.value("payload_len_delta", 0);
  std::string line = h.dump();
  if (faults.contains("header_bytes")) {
    const std::size_t want = faults["header_bytes"].get<std::size_t>();
    h["pad"] = "";
    line = h.dump();
    if (want > line.size()) {
      h["pad"] = std::string(want - line.size(), 'x');
      line = h.dump();
    }
  }
  line += '\n';
  const int out = std::atoi(env("TENDRIL_MACOS_HELPER_OUTPUT_FD").c_str());
  ::signal(SIGPIPE, SIG_IGN);
  if (pelto::files::write_fully(out, line) != 0) return 2;
  if (reply.stored ? !send_stored(*reply.stored, out)
                   : pelto::files::write_fully(out, reply.payload) != 0)
    return 2;
  return faults.value("exit_code", 0);
}
