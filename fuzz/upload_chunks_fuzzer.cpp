// Chunks pushed into the node: the gateway's pelto.transfer.* methods played one JSON line at a
// time ({"method":..., "params":...}) against a transfer handler whose staging and allowed
// folder are scratch folders, and the pages' native upload requests and chunk headers. Nothing
// is written outside the scratch folders, and every answer is a result or an error.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/net/native_upload.hpp"
#include "common/async/runtime.hpp"
#include "common/json/json.hpp"
#include "fuzz_support.hpp"
#include "node_runtime/domains/transfer/transfer_handler.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = pelto::node_runtime::transfer;

pelto::async::Runtime& runtime() {
  static pelto::async::Runtime rt{2};
  return rt;
}

// A native upload request, and the headers of a chunk for it, from one JSON line:
// {"request": {...}, "headers": {...}}; only the checks run (no session is started).
void native_upload(const std::string& line) {
  auto value = pelto::json::parse(line);
  if (!value || !value->is_object()) return;
  if (const auto* request = value->find("request")) {
    if (auto read = pelto::app::read_native_transfer_request(*request)) {
      (void)pelto::app::parse_upload_uuid(read->upload_id);
      (void)pelto::app::native_upload_stall_timeout(read->stall_timeout_ms);
    }
  }
  pelto::framework::Headers headers;
  if (const auto* given = value->find("headers"); given && given->is_object()) {
    for (const auto& [name, v] : given->members) {
      if (v.is_string()) headers[name] = v.text;
    }
  }
  static pelto::app::NativeUploadState uploads;
  // The call keeps its arguments by reference until it has run.
  const pelto::framework::InvokeBody body(std::string("chunk"));
  auto write = uploads.write(headers, body);
  auto written = runtime().block_on(std::move(write));
  if (written) pelto::fuzz::fail("a chunk was taken without an upload session");
}

}  // namespace

// OpenSSL keeps a random generator per thread until the thread ends; the runtime's and the
// blocking pool's threads live to the end of the process, after the leak check.
PELTO_FUZZ_LIBRARY_LEAK("leak:RAND_get0_public")

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (256u << 10)) return 0;
  const auto root = pelto::fuzz::scratch_dir() / "transfers-run";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "staging");
  fs::create_directories(root / "out");
  pelto::fuzz::write_file(root / "sentinel", "untouched");
  auto engine = std::make_shared<tr::TransferEngine>(root / "staging");
  tr::TransferHandler handler(
      "fuzz", engine,
      pelto::node_runtime::policy::FsPolicyState::from_allowed_dirs({fs::canonical(root / "out")}));
  std::istringstream lines(std::string(pelto::fuzz::as_text(data, size)));
  std::string line;
  for (int calls = 0; calls < 64 && std::getline(lines, line); ++calls) {
    if (line.starts_with("upload ")) {
      native_upload(line.substr(7));
      continue;
    }
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("method") || !value["method"].is_string()) continue;
    pelto::node_runtime::InvokeRequest request;
    request.command = "pelto.transfer." + value["method"].get<std::string>();
    request.params = value.contains("params") ? value["params"] : nlohmann::json();
    auto call = handler.handle(std::move(request), {});
    (void)runtime().block_on(std::move(call));
  }
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root);
    const auto first = *rel.begin();
    if (first != "staging" && first != "out" && first != "sentinel") {
      pelto::fuzz::fail("a transfer wrote outside its folders: " + it->path().string());
    }
  }
  return 0;
}
