#include "app/net/native_upload.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unused_port.hpp"

namespace pelto::app {
namespace {

using pelto::test::eventually;
namespace fw = pelto::framework;

// A loopback HTTP server that keeps each request's raw head and lets the test script how
// each connection goes on after it: reading the body, answering early, or not reading at all.
class RawServer {
 public:
  struct Seen {
    std::string head;
    std::uint64_t body_bytes = 0;
    std::string body_sha256;
  };
  // Gets the socket, the head and the bytes already read past it.
  using Script = std::function<void(int fd, const std::string& head, std::string rest)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  std::string url(std::string_view path = "/upload") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  bool stopping() const { return stopping_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

  // Reads a Content-Length body to its end, hashing it, and answers `answer`.
  static Script sink(std::string answer, std::shared_ptr<Seen> seen,
                     std::shared_future<void> gate = {}) {
    return [=](int fd, const std::string& head, std::string rest) {
      auto at = head.find("Content-Length: ");
      std::uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
      encoding::Sha256 hash;
      std::uint64_t got = rest.size();
      hash.update(rest);
      std::vector<char> buf(1 << 20);
      while (got < length) {
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        got += static_cast<std::uint64_t>(n);
      }
      seen->body_bytes = got;
      seen->body_sha256 = hash.finish_hex();
      if (gate.valid()) gate.wait();
      send_all(fd, answer);
    };
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads and drops everything until the peer closes.
  static void drain(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  void serve(int fd) {
    std::string data;
    char buf[65536];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, end + 4);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    script_(fd, head, data.substr(end + 4));
    ::shutdown(fd, SHUT_WR);
    drain(fd);
    ::close(fd);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> heads_;
};

constexpr const char* kId = "6f1c2a4e-0b7d-4c35-9a1e-2d3f4b5c6d7e";

NativeTransferRequest request_to(std::string url, std::uint64_t length,
                                 std::optional<std::uint64_t> stall = std::nullopt) {
  NativeTransferRequest r;
  r.upload_id = kId;
  r.url = std::move(url);
  r.method = "PUT";
  r.content_length = length;
  r.stall_timeout_ms = stall;
  return r;
}

std::string closed_port_url() {
  return "http://127.0.0.1:" + std::to_string(pelto::test::unused_loopback_port()) + "/";
}

class NativeUpload : public ::testing::Test {
 protected:
  fw::Result<std::uint64_t> write(std::string chunk, std::string offset, std::string id = kId) {
    fw::Headers headers{{"x-upload-id", id}, {"x-upload-offset", offset}};
    return rt_.block_on(state_.write(headers, fw::InvokeBody(std::move(chunk))));
  }
  fw::Result<std::uint64_t> write_at(std::string chunk, std::uint64_t offset) {
    return write(std::move(chunk), std::to_string(offset));
  }
  NativeUploadOutcome finish(std::string id = kId) { return rt_.block_on(state_.finish(id)); }
  std::future<NativeUploadOutcome> finish_later(std::string id = kId) {
    return std::async(std::launch::async, [this, id] { return finish(id); });
  }

  pelto::async::Runtime rt_{4};
  NativeUploadState state_;
};

TEST_F(NativeUpload, StreamsTheBodyWithThePagesRequestLineAndHeaders) {
  auto seen = std::make_shared<RawServer::Seen>();
  RawServer server(
      RawServer::sink("HTTP/1.1 201 Created\r\nX-B: 1\r\nX-A: caf\xc3\xa9\r\nX-A: "
                      "\xff\r\nContent-Length: 2\r\n\r\nok",
                      seen));
  constexpr std::uint64_t kChunk = 1 << 20, kTotal = 64 * kChunk;
  auto request = request_to(server.url(), kTotal);
  request.headers = {
      {"X-Tag", "a"},          {"Host", "example"},          {"x-tag", "b"},
      {"Content-Length", "5"}, {"Connection", "bad\nvalue"}, {"Transfer-Encoding", "chunked"},
      {"X-Empty", ""}};
  ASSERT_TRUE(state_.start(request));
  encoding::Sha256 expected;
  std::string chunk(kChunk, '\0');
  for (std::uint64_t offset = 0; offset < kTotal; offset += kChunk) {
    for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(offset + i);
    expected.update(chunk);
    ASSERT_EQ(write_at(chunk, offset), kChunk);
  }
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->status_text, "Created");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      outcome->headers,
      (Headers{
          {"x-b", "1"}, {"x-a", "caf\xc3\xa9"}, {"x-a", "\xef\xbf\xbd"}, {"content-length", "2"}}));
  EXPECT_EQ(outcome->body, "ok");
  EXPECT_EQ(seen->body_bytes, kTotal);
  EXPECT_EQ(seen->body_sha256, expected.finish_hex());
  EXPECT_EQ(state_.session_count(), 0u);

  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  const auto& head = heads[0];
  EXPECT_TRUE(head.starts_with("PUT /upload HTTP/1.1\r\n")) << head;
  auto a = head.find("\r\nX-Tag: a\r\n"), b = head.find("\r\nx-tag: b\r\n");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << head;
  EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 67108864\r\n"), std::string::npos) << head;
  for (const char* absent : {"example", "Content-Length: 5", "Expect", "Transfer-Encoding",
                             "chunked", "Connection", "bad"})
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;

  // An extension method goes out as it stands, and an empty body finishes at once.
  auto request2 = request_to(server.url("/x"), 0);
  request2.method = "FROBNICATE";
  ASSERT_TRUE(state_.start(request2));
  auto empty = finish();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->status, 201);
  EXPECT_TRUE(server.heads().back().starts_with("FROBNICATE /x HTTP/1.1\r\n"));
  EXPECT_NE(server.heads().back().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(NativeUpload, StartAcceptsUuidSpellingsAndRefusesBadRequests) {
  auto url = closed_port_url();
  const std::string key = "6f1c2a4e-0b7d-4c35-9a1e-2d3f4b5c6d7e";
  for (const std::string& id :
       std::vector<std::string>{"6f1c2a4e0b7d4c359a1e2d3f4b5c6d7e", key, "{" + key + "}",
                                "urn:uuid:" + key, "6F1C2A4E-0B7D-4C35-9A1E-2D3F4B5C6D7E"}) {
    auto request = request_to(url, 1);
    request.upload_id = id;
    ASSERT_TRUE(state_.start(request)) << id;
    // Only the lower-case hyphenated key names the session.
    if (id != key) {
      rt_.block_on(state_.cancel(id));
      EXPECT_EQ(state_.session_count(), 1u) << id;
    }
    rt_.block_on(state_.cancel(key));
    EXPECT_EQ(state_.session_count(), 0u) << id;
  }

  struct Case {
    std::string field, value, prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"id", "xyz", "Invalid native upload id: "},
           {"url", "not a url", "Invalid upload URL: "},
           {"url", "ftp://127.0.0.1/file", "Native file transfer only supports HTTP(S) URLs"},
           {"method", "BAD METHOD", "Invalid upload method: "},
           {"name", "Bad Name", "Invalid upload header name: "},
           {"value", "a\nb", "Invalid upload header value: "}}) {
    auto request = request_to(url, 1);
    if (c.field == "id") request.upload_id = c.value;
    if (c.field == "url") request.url = c.value;
    if (c.field == "method") request.method = c.value;
    if (c.field == "name") request.headers = {{c.value, "v"}};
    if (c.field == "value") request.headers = {{"X-Ok", c.value}};
    auto r = state_.start(request);
    ASSERT_FALSE(r) << c.value;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_EQ(state_.session_count(), 0u);
  }

  auto seen = std::make_shared<RawServer::Seen>();
  RawServer server(RawServer::sink("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", seen));
  ASSERT_TRUE(state_.start(request_to(server.url(), 3)));
  auto again = state_.start(request_to(server.url(), 3));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Native upload id is already in use");
  EXPECT_EQ(write_at("abc", 0), 3u);
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(seen->body_bytes, 3u);
}

TEST_F(NativeUpload, WritesCheckHeadersOffsetsAndLengths) {
  auto seen = std::make_shared<RawServer::Seen>();
  RawServer server(RawServer::sink("HTTP/1.1 204 No Content\r\n\r\n", seen));
  ASSERT_TRUE(state_.start(request_to(server.url(), 20)));
  auto error_of = [](const fw::Result<std::uint64_t>& r) {
    return r ? "accepted " + std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(error_of(rt_.block_on(state_.write({{"X-Upload-Offset", "0"}}, std::string("x")))),
            "Missing X-Upload-Id header");
  EXPECT_EQ(error_of(rt_.block_on(state_.write({{"X-Upload-Id", kId}}, std::string("x")))),
            "Missing X-Upload-Offset header");
  EXPECT_EQ(error_of(rt_.block_on(state_.write({{"X-Upload-Id", kId}, {"X-Upload-Offset", "0"}},
                                               pelto::json::Value{}))),
            "Native upload chunk must use binary IPC");
  EXPECT_EQ(error_of(write("", "0")), "Native upload chunk is empty");
  for (const char* offset : {"", "1a", "18446744073709551616", "-1"}) {
    auto r = write("x", offset);
    ASSERT_FALSE(r) << offset;
    EXPECT_TRUE(r.error().message.starts_with("Invalid upload offset: ")) << r.error().message;
  }
  EXPECT_EQ(error_of(write("x", "0", "6F1C2A4E-0B7D-4C35-9A1E-2D3F4B5C6D7E")),
            "Native upload session was not found");

  EXPECT_EQ(write_at("0123456789", 0), 10u);
  EXPECT_EQ(error_of(write_at("x", 0)), "Native upload offset mismatch: expected 10, received 0");
  EXPECT_EQ(error_of(write_at("01234567890", 10)), "Native upload exceeded its declared length");
  // The failures left the session as it was.
  EXPECT_EQ(write("abcde", "+10"), 5u);
  auto short_finish = finish();
  ASSERT_FALSE(short_finish);
  EXPECT_EQ(short_finish.error().message,
            "Native upload length mismatch: expected 20, received 15");
  EXPECT_EQ(state_.session_count(), 0u);
  EXPECT_EQ(error_of(write_at("x", 15)), "Native upload session was not found");
}

TEST_F(NativeUpload, FinishIsTakenOnceAndCancelEndsTheWait) {
  std::promise<void> release;
  auto seen = std::make_shared<RawServer::Seen>();
  RawServer server(RawServer::sink("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", seen,
                                   release.get_future().share()));
  ASSERT_TRUE(state_.start(request_to(server.url(), 4)));
  ASSERT_EQ(write_at("data", 0), 4u);
  auto first = finish_later();
  ASSERT_TRUE(eventually([&] { return state_.is_finishing(kId); }));
  auto second = finish();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Native upload is already finishing");
  EXPECT_EQ(write_at("x", 4).error().message, "Native upload exceeded its declared length");
  release.set_value();
  auto outcome = first.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, 202);
  EXPECT_EQ(outcome->status_text, "Accepted");
  EXPECT_EQ(finish().error().message, "Native upload session was not found");

  // Cancel while finish waits on a server that never answers.
  std::promise<void> never;
  auto seen2 = std::make_shared<RawServer::Seen>();
  RawServer silent(RawServer::sink("", seen2, never.get_future().share()));
  ASSERT_TRUE(state_.start(request_to(silent.url(), 0)));
  auto waiting = finish_later();
  ASSERT_TRUE(eventually([&] { return silent.heads().size() == 1 && state_.is_finishing(kId); }));
  rt_.block_on(state_.cancel("00000000-0000-0000-0000-000000000000"));  // unknown: nothing happens
  rt_.block_on(state_.cancel(kId));
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Native file transfer cancelled");

  // Cancelling everything empties the table and ends each request.
  for (const char* id :
       {"00000000-0000-0000-0000-0000000000a1", "00000000-0000-0000-0000-0000000000a2"}) {
    auto request = request_to(silent.url(), 10);
    request.upload_id = id;
    ASSERT_TRUE(state_.start(request));
  }
  ASSERT_TRUE(eventually([&] { return silent.heads().size() == 3; }));
  state_.abort_all();
  EXPECT_EQ(state_.session_count(), 0u);
  never.set_value();
}

TEST_F(NativeUpload, AnEarlyAnswerStopsTheBodyAndIsDelivered) {
  RawServer server([](int fd, const std::string&, std::string) {
    RawServer::send_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big!");
  });
  constexpr std::uint64_t kChunk = 1 << 20, kTotal = 256 * kChunk;
  ASSERT_TRUE(state_.start(request_to(server.url(), kTotal)));
  std::string chunk(kChunk, 'z');
  std::uint64_t offset = 0;
  for (; offset < kTotal; offset += kChunk) {
    auto r = write_at(chunk, offset);
    ASSERT_TRUE(r) << r.error();
    if (*r == 0) break;
  }
  ASSERT_LT(offset, kTotal) << "the body was never refused";
  EXPECT_EQ(write_at(chunk, offset), 0u);  // the refused chunk's offset stays the next one
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, 413);
  EXPECT_EQ(outcome->status_text, "Payload Too Large");
  EXPECT_EQ(outcome->body, "too big!");
}

TEST_F(NativeUpload, ResponseBodiesAreCappedAtSixteenMebibytes) {
  auto answer = [](std::string head, std::uint64_t chunked) {
    return [head, chunked](int fd, const std::string&, std::string) {
      RawServer::send_all(fd, head);
      if (chunked == 0) return;
      std::string block(1 << 20, 'b');
      for (std::uint64_t left = chunked; left > 0;) {
        auto n = std::min<std::uint64_t>(left, block.size());
        RawServer::send_all(fd, fmt::format("{:x}\r\n", n));
        RawServer::send_all(fd, std::string_view(block.data(), n));
        RawServer::send_all(fd, "\r\n");
        left -= n;
      }
      RawServer::send_all(fd, "0\r\n\r\n");
    };
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string head;
    std::uint64_t chunked;
    bool delivered;
  };
  for (const auto& c :
       std::vector<Case>{{"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", 0, false},
                         {chunked_head, kNativeUploadResponseLimit, true},
                         {chunked_head, kNativeUploadResponseLimit + 1, false}}) {
    RawServer server(answer(c.head, c.chunked));
    ASSERT_TRUE(state_.start(request_to(server.url(), 0)));
    auto outcome = finish();
    if (c.delivered) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->body.size(), kNativeUploadResponseLimit);
    } else {
      ASSERT_FALSE(outcome) << c.head << c.chunked;
      EXPECT_EQ(outcome.error().message, "Native upload response is too large");
    }
  }
}

TEST_F(NativeUpload, StalledPagesServersAndUnreachableEndpointsEndTheSession) {
  EXPECT_EQ(native_upload_stall_timeout(std::nullopt), std::chrono::seconds(120));
  EXPECT_EQ(native_upload_stall_timeout(0), std::chrono::seconds(1));
  EXPECT_EQ(native_upload_stall_timeout(1500), std::chrono::milliseconds(1500));

  // A page that stops writing.
  auto seen = std::make_shared<RawServer::Seen>();
  std::promise<void> never;
  RawServer server(RawServer::sink("", seen, never.get_future().share()));
  ASSERT_TRUE(state_.start(request_to(server.url(), 10, 500)));
  EXPECT_EQ(state_.session_count(), 1u);
  EXPECT_TRUE(eventually([&] { return state_.session_count() == 0; }));
  EXPECT_EQ(write_at("x", 0).error().message, "Native upload session was not found");

  // A server that stops reading: the write waiting for room resolves 0 once the session expires.
  std::promise<void> unblock;
  auto gate = unblock.get_future().share();
  RawServer stuck([gate](int, const std::string&, std::string) { gate.wait(); });
  constexpr std::uint64_t kChunk = 4 << 20, kTotal = 1024 * kChunk;
  ASSERT_TRUE(state_.start(request_to(stuck.url(), kTotal, 500)));
  std::string chunk(kChunk, 's');
  std::uint64_t offset = 0;
  for (; offset < kTotal; offset += kChunk) {
    auto r = write_at(chunk, offset);
    ASSERT_TRUE(r) << r.error();
    if (*r == 0) break;
  }
  EXPECT_LT(offset, kTotal);
  EXPECT_EQ(finish().error().message, "Native upload session was not found");
  unblock.set_value();
  never.set_value();

  // An endpoint nobody listens on.
  ASSERT_TRUE(state_.start(request_to(closed_port_url(), 1000)));
  // A chunk may still be queued before the connection fails; after it, writes resolve 0.
  std::uint64_t at = 0;
  EXPECT_TRUE(eventually([&] {
    auto r = write_at("x", at);
    if (!r) return true;
    at += *r;
    return *r == 0;
  }));
  auto failed = finish();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Native upload request failed: "))
      << failed.error().message;
}

// The id and the number of uploads at once are checked before anything connects; cancel joins
// the upload's thread before it returns, and the state's end (at quit) joins all of them.
TEST_F(NativeUpload, ARefusedUploadConnectsNowhereAndEveryThreadIsJoined) {
  std::promise<void> never;
  auto seen = std::make_shared<RawServer::Seen>();
  RawServer silent(RawServer::sink("", seen, never.get_future().share()));
  RawServer elsewhere([](int, const std::string&, std::string) {});
  auto uploads = std::make_unique<NativeUploadState>();
  auto request = [](std::string url, std::string id) {
    auto r = request_to(std::move(url), 10);
    r.upload_id = std::move(id);
    return r;
  };
  ASSERT_TRUE(uploads->start(request(silent.url(), kId)));
  EXPECT_EQ(uploads->start(request(elsewhere.url(), kId)).error().message,
            "Native upload id is already in use");
  for (std::size_t i = 1; i < kMaxNativeUploads; ++i) {
    ASSERT_TRUE(
        uploads->start(request(silent.url(), fmt::format("00000000-0000-0000-0000-{:012x}", i))));
  }
  EXPECT_EQ(uploads->start(request(elsewhere.url(), "00000000-0000-0000-0000-0000000000ff"))
                .error()
                .message,
            "Too many native uploads at once (limit 16)");
  ASSERT_TRUE(eventually([&] { return silent.accepted() == static_cast<int>(kMaxNativeUploads); }));
  EXPECT_EQ(elsewhere.accepted(), 0);

  const auto running = NativeUploadState::running_threads();  // the uploads and the watchdog
  EXPECT_EQ(running, kMaxNativeUploads + 1);
  rt_.block_on(uploads->cancel(kId));
  EXPECT_EQ(NativeUploadState::running_threads(), running - 1);
  EXPECT_EQ(uploads->session_count(), kMaxNativeUploads - 1);
  ASSERT_TRUE(uploads->start(request(elsewhere.url(), kId)));  // its place is free again
  uploads->shut_down();                                        // quit
  EXPECT_EQ(NativeUploadState::running_threads(), 0u);
  EXPECT_EQ(uploads->session_count(), 0u);
  never.set_value();
}

// The request goes straight to a loopback host even with a proxy configured, and through the
// proxy to a public one.
TEST_F(NativeUpload, PrivateHostsBypassTheProxy) {
  PELTO_REQUIRE_PEER(testing::Tinyproxy::program(), "tinyproxy");
  pelto::test::TempDir dir;
  testing::Tinyproxy proxy(dir.path());
  PELTO_REQUIRE_PEER(proxy.running(), "a running tinyproxy");
  testing::EnvGuard env{{"http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"}};
  testing::EnvGuard::set("http_proxy", proxy.url());
  testing::EnvGuard::set("NO_PROXY", std::nullopt);
  testing::EnvGuard::set("no_proxy", std::nullopt);
  testing::ViaEchoServer echo;

  ASSERT_TRUE(state_.start(request_to("http://127.0.0.1:" + std::to_string(echo.port()) + "/", 0)));
  auto direct = finish();
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, "via=-");

  ASSERT_TRUE(state_.start(request_to("http://pelto-check.invalid/", 0)));
  auto proxied = finish();
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_GE(proxied->status, 500);
}

}  // namespace
}  // namespace pelto::app
