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
#include "platform/desktop/pasteboard.hpp"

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

// Read straight into one buffer of the limit and one byte more: only the pages the input
// fills are ever touched, and nothing is copied or freed on the way as a growing buffer is.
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
    if (auto text = board.data(dt::kPasteboardText)) {
      r.header["metadata"] = {{"kind", "text"}};
      r.payload = std::move(*text);
      return r;
    }
  }
  if (any || kind == "image") {
    auto bytes = board.data(dt::kPasteboardPng);
    auto size = board.data(kImageSize);
    if (bytes) {
      std::uint64_t width = 0, height = 0;
      if (size) std::istringstream(*size) >> width >> height;
      r.header["metadata"] = {{"kind", "image"}, {"width", width}, {"height", height}};
      r.payload = std::move(*bytes);
      return r;
    }
  }
  if (any || kind == "file_urls") {
    if (auto urls = board.data(kFileUrls)) {
      r.header["metadata"] = {{"kind", "file_urls"}};
      r.payload = std::move(*urls);
      return r;
    }
  }
  if (!any && kind != "text" && kind != "image" && kind != "file_urls")
    return failure("INVALID_ARGS", "Unknown read kind");
  r.header["metadata"] = {{"kind", "none"}};
  return r;
}

std::vector<dt::PasteboardItem> one_item(std::string_view type, std::string data) {
  std::vector<dt::PasteboardItem> items;
  items.push_back({std::string(type), std::move(data)});
  return items;
}

Reply serve(dt::Pasteboard& board, const std::string& operation,
            const std::vector<std::string>& args, std::string input) {
  if (operation == "clear") {
    board.clear_contents();
    return committed();
  }
  if (operation == "write:text") {
    board.replace_contents(one_item(dt::kPasteboardText, std::move(input)));
    return committed();
  }
  if (operation == "write:file_urls") {
    const json urls = json::parse(input, nullptr, false);
    if (!urls.is_array()) return failure("INVALID_ARGS", "File URLs must be a JSON array");
    board.replace_contents({{std::string(kFileUrls), urls.dump()}});
    return committed();
  }
  if (operation == "write:image") {
    if (args.size() != 3) return failure("INVALID_ARGS", "write:image takes width height scale");
    auto items = one_item(dt::kPasteboardPng, std::move(input));
    items.push_back({std::string(kImageSize), args[0] + " " + args[1]});
    board.replace_contents(std::move(items));
    return committed();
  }
  if (operation.starts_with("read:")) return read_reply(board, operation.substr(5));
  return failure("INVALID_ARGS", "Unknown operation");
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
  std::string input = read_input();

  Reply reply;
  if (env("TENDRIL_MACOS_HELPER_MODE") != "clipboard" ||
      env("TENDRIL_MACOS_HELPER_PROTOCOL") != "1" || env("TENDRIL_MACOS_HELPER_TOKEN").empty()) {
    reply = failure("INVALID_ARGS", "Not started as a clipboard helper");
  } else {
    dt::Pasteboard board(folder);
    reply = serve(board, operation, args, std::move(input));
    if (!faults.value("committed", true) && reply.header.contains("metadata") &&
        reply.header["metadata"].is_object())
      reply.header["metadata"].erase("delivery");
  }
  if (faults.contains("reply") && faults["reply"].is_object()) {
    for (const auto& [key, value] : faults["reply"].items()) {
      if (key == "payload") {
        reply.payload = value.get<std::string>();
      } else if (key == "payload_hex") {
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
  h["payload_len"] =
      static_cast<std::int64_t>(reply.payload.size()) + faults.value("payload_len_delta", 0);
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
  if (pelto::files::write_fully(out, line) != 0 ||
      pelto::files::write_fully(out, reply.payload) != 0)
    return 2;
  return faults.value("exit_code", 0);
}
