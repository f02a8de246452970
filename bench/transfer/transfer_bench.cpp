// One inbound transfer end to end, as the gateway drives it: prepareReceive with the file's
// SHA-256, writeChunk of 4 MiB chunks (Base64 with chunkSha256, 16 in flight), commit. Run it
// under farm-bench beside `cp` of the same file and a `sync` of the copy (bench/transfer/run).
//
//   bench_transfer SOURCE OUT_DIR SHA256 [--decoded]
// --decoded feeds transfer_write_chunk the raw bytes instead (no Base64, no chunk digest).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/domains/transfer/transfer_handler.hpp"

namespace fs = std::filesystem;
namespace tr = pelto::node_runtime::transfer;
using Json = nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_transfer SOURCE OUT_DIR SHA256 [--decoded]\n");
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path out = fs::canonical(argv[2]);
  const std::string digest = argv[3];
  const bool decoded = argc > 4 && std::string(argv[4]) == "--decoded";
  constexpr std::uint32_t kChunk = 4u << 20;
  constexpr int kInFlight = 16;
  const auto size = fs::file_size(source);
  const auto chunks = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
  const std::string id = "bench-" + std::to_string(::getpid());
  const fs::path target = out / ("received-" + std::to_string(::getpid()) + ".bin");

  pelto::async::Runtime rt(4);
  auto engine = std::make_shared<tr::TransferEngine>(out / ".transfers");
  tr::TransferHandler handler(
      "bench", engine, pelto::node_runtime::filesystem::FsPolicyState::from_allowed_dirs({out}));
  auto call = [&](std::string method, Json params) {
    pelto::node_runtime::InvokeRequest request;
    request.command = "pelto.transfer." + method;
    request.params = std::move(params);
    return rt.block_on(handler.handle(std::move(request), {}));
  };
  const auto start = std::chrono::steady_clock::now();
  auto prepared = call("prepareReceive", {{"transferId", id},
                                          {"fileName", target.filename().string()},
                                          {"totalBytes", size},
                                          {"totalChunks", chunks},
                                          {"chunkSize", kChunk},
                                          {"sha256", digest},
                                          {"targetPath", target.string()}});
  if (!prepared) {
    std::fprintf(stderr, "prepare: %s\n", prepared.error().display().c_str());
    return 1;
  }
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kInFlight; ++s) {
    senders.emplace_back([&] {
      std::string bytes(kChunk, '\0');
      for (std::uint32_t i; (i = next.fetch_add(1)) < chunks && !failed;) {
        const ssize_t n = ::pread(fd, bytes.data(), kChunk, static_cast<off_t>(i) * kChunk);
        if (n <= 0) {
          failed = true;
          return;
        }
        std::string data(bytes.data(), static_cast<std::size_t>(n));
        pelto::node_runtime::NodeResult<std::vector<std::uint32_t>> ok;
        if (decoded) {
          ok = rt.block_on(tr::transfer_write_chunk(engine, id, i, std::move(data), std::nullopt));
        } else {
          auto r = call("writeChunk", {{"transferId", id},
                                       {"chunkIndex", i},
                                       {"chunkBase64", pelto::encoding::base64_encode(data)},
                                       {"chunkSha256", pelto::encoding::sha256_hex(data)}});
          if (!r) ok = std::unexpected(r.error());
        }
        if (!ok) {
          std::fprintf(stderr, "chunk %u: %s\n", i, ok.error().display().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  ::close(fd);
  if (failed) return 1;
  const auto written_at = std::chrono::steady_clock::now();
  auto committed = call("commit", {{"transferId", id}});
  std::fprintf(
      stderr, "chunks %.3f s, commit %.3f s\n",
      std::chrono::duration<double>(written_at - start).count(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - written_at).count());
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!committed) {
    std::fprintf(stderr, "commit: %s\n", committed.error().display().c_str());
    return 1;
  }
  std::printf("%s %.3f s %.1f MiB/s\n", decoded ? "decoded" : "base64", seconds,
              static_cast<double>(size) / (1 << 20) / seconds);
  fs::remove(target);
  fs::remove_all(out / ".transfers");
  return 0;
}
