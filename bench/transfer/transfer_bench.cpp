// One inbound transfer end to end, as the gateway drives it: prepareReceive with the file's
// SHA-256, writeChunk of 4 MiB chunks (Base64 with chunkSha256, 16 in flight), commit. Run it
// under hyperfine beside `cp` of the same file and a `sync` of the copy (bench/transfer/run).
//
//   bench_transfer --frames SOURCE FRAMES      writes each chunk's Base64 text and digest, as
//                                              the peer sends them, once before the runs
//   bench_transfer SOURCE OUT_DIR SHA256 FRAMES   receives those frames
//   bench_transfer SOURCE OUT_DIR SHA256 --decoded  feeds transfer_write_chunk the raw bytes
//                                                   (no Base64, no chunk digest)
// The peer's encoding is its own work, not the node's: the timed runs only read its frames.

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
#include "node_runtime/domains/transfer/transfer_handler.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace fs = std::filesystem;
namespace tr = pelto::node_runtime::transfer;
using Json = nlohmann::json;

namespace {

constexpr std::uint32_t kChunk = 4u << 20;
constexpr std::size_t kText = (kChunk + 2) / 3 * 4;  // a whole chunk's Base64
constexpr int kInFlight = 16;

// One record per chunk at index × (kText + 64): its Base64 text, padded with nothing for the
// last, short one (its length follows from the file's), then its SHA-256 in hex.
int write_frames(const fs::path& source, const fs::path& frames) {
  const auto size = fs::file_size(source);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(frames.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) return 1;
  std::string bytes(kChunk, '\0');
  for (std::uint64_t i = 0; i * kChunk < size; ++i) {
    const ssize_t n = ::pread(in, bytes.data(), kChunk, static_cast<off_t>(i * kChunk));
    if (n <= 0) return 1;
    const std::string_view data(bytes.data(), static_cast<std::size_t>(n));
    const std::string record =
        pelto::encoding::base64_encode(data) + pelto::encoding::sha256_hex(data);
    if (::pwrite(out, record.data(), record.size(), static_cast<off_t>(i * (kText + 64))) !=
        static_cast<ssize_t>(record.size())) {
      return 1;
    }
  }
  ::close(in);
  return ::close(out) == 0 ? 0 : 1;
}

// The bytes as a peer's frame holds them: read into a buffer that is not cleared first, as a
// socket's would not be.
bool read_at(int fd, std::size_t length, std::uint64_t offset, std::string& out) {
  bool whole = false;
  out.resize_and_overwrite(length, [&](char* p, std::size_t n) {
    whole = ::pread(fd, p, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    return n;
  });
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--frames") return write_frames(argv[2], argv[3]);
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: bench_transfer --frames SOURCE FRAMES\n"
                 "       bench_transfer SOURCE OUT_DIR SHA256 FRAMES|--decoded\n");
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path out = fs::canonical(argv[2]);
  const std::string digest = argv[3];
  const bool decoded = std::string(argv[4]) == "--decoded";
  const fs::path frames = decoded ? fs::path() : fs::path(argv[4]);
  const auto size = fs::file_size(source);
  const auto chunks = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
  const std::string id = "bench-" + std::to_string(::getpid());
  const fs::path target = out / ("received-" + std::to_string(::getpid()) + ".bin");

  pelto::async::Runtime rt(4);
  auto engine = std::make_shared<tr::TransferEngine>(out / ".transfers");
  tr::TransferHandler handler("bench", engine,
                              pelto::node_runtime::policy::FsPolicyState::from_allowed_dirs({out}));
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
  const int fd = ::open((decoded ? source : frames).c_str(), O_RDONLY | O_CLOEXEC);
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kInFlight; ++s) {
    senders.emplace_back([&] {
      for (std::uint32_t i; (i = next.fetch_add(1)) < chunks && !failed;) {
        const std::uint64_t length =
            std::min<std::uint64_t>(kChunk, size - std::uint64_t{i} * kChunk);
        pelto::node_runtime::NodeResult<std::vector<std::uint32_t>> ok;
        if (decoded) {
          std::string data;
          if (!read_at(fd, length, std::uint64_t{i} * kChunk, data)) {
            failed = true;
            return;
          }
          ok = rt.block_on(tr::transfer_write_chunk(engine, id, i, std::move(data), std::nullopt));
        } else {
          // The frame as it arrives: the chunk's text and digest.
          const std::size_t text = (length + 2) / 3 * 4;
          std::string record;
          if (!read_at(fd, text + 64, std::uint64_t{i} * (kText + 64), record)) {
            failed = true;
            return;
          }
          std::string sha = record.substr(text);
          record.resize(text);
          Json params{{"transferId", id}, {"chunkIndex", i}, {"chunkSha256", std::move(sha)}};
          params["chunkBase64"] = std::move(record);
          auto r = call("writeChunk", std::move(params));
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
