// bench_native_upload serve PORT_FILE: a loopback HTTP server that discards each request body
// and answers 201, its port written to PORT_FILE.
// bench_native_upload push FILE URL: pushes FILE through a native upload session in 4 MiB
// writes, each awaited before the next as the pages do.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/net/native_upload.hpp"
#include "common/async/runtime.hpp"

namespace {

void serve_one(int fd) {
  std::string data;
  char buf[1 << 16];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(fd);
    data.append(buf, static_cast<std::size_t>(n));
  }
  auto at = data.find("Content-Length: ");
  if (at == std::string::npos) at = data.find("content-length: ");
  std::uint64_t length = at == std::string::npos ? 0 : std::stoull(data.substr(at + 16));
  std::uint64_t got = data.size() - end - 4;
  static thread_local std::vector<char> big(4 << 20);
  while (got < length) {
    auto n = ::recv(fd, big.data(), big.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(fd);
}

int serve(const char* port_file) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    return 1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::ofstream(port_file) << ntohs(addr.sin_port) << "\n";
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    std::thread(serve_one, c).detach();
  }
}

int push(const char* file, const char* url) {
  namespace app = pelto::app;
  pelto::async::Runtime rt(2);
  app::NativeUploadState state;
  app::NativeTransferRequest request;
  request.upload_id = "00000000-0000-4000-8000-000000000001";
  request.url = url;
  request.method = "PUT";
  request.content_length = std::filesystem::file_size(file);
  if (auto r = state.start(request); !r) return fmt::print(stderr, "{}\n", r.error().message), 1;
  std::FILE* in = std::fopen(file, "rb");
  if (!in) return 1;
  std::string chunk(4 << 20, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    auto n = std::fread(chunk.data(), 1, chunk.size(), in);
    if (n == 0) break;
    pelto::framework::Headers headers{{"X-Upload-Id", request.upload_id},
                                      {"X-Upload-Offset", std::to_string(offset)}};
    auto r = rt.block_on(state.write(headers, std::string(chunk.data(), n)));
    if (!r || *r != n) return fmt::print(stderr, "write failed at {}\n", offset), 1;
    offset += n;
  }
  std::fclose(in);
  auto outcome = rt.block_on(state.finish(request.upload_id));
  if (!outcome || outcome->status != 201) return fmt::print(stderr, "finish failed\n"), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "push" && argc == 4) return push(argv[2], argv[3]);
  fmt::print(stderr, "usage: bench_native_upload serve PORT_FILE | push FILE URL\n");
  return 2;
}
