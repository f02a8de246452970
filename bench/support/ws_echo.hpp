#pragma once
// Bench-only: the floor of one loopback WebSocket round trip, a plain Beast client that sends
// every message it reads straight back, and the median and tail of measured round trips.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelto::bench {

// Connects to ws://127.0.0.1:<port>/echo and echoes until the server closes.
inline std::thread start_ws_echo(std::uint16_t port) {
  return std::thread([port] {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    try {
      asio::io_context io;
      websocket::stream<asio::ip::tcp::socket> ws(io);
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/echo");
      for (;;) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        ws.text(ws.got_text());
        ws.write(buffer.data());
      }
    } catch (const std::exception&) {
      // The server closed the connection: the benchmark is over.
    }
  });
}

// The same echo as a coroutine on `executor` (a runtime of the size being compared), so its
// reads and writes wake the runtime's threads as ours do; it ends when the server closes.
inline void spawn_ws_echo(boost::asio::any_io_executor executor, std::uint16_t port) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  auto loop = [](asio::any_io_executor ex, std::uint16_t to) -> asio::awaitable<void> {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    websocket::stream<asio::ip::tcp::socket> ws(ex);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), to);
    auto connecting = ws.next_layer().async_connect(server, tuple);
    auto [ce] = co_await std::move(connecting);
    if (ce) co_return;
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    // The handshake starts when awaited, so the host it names must outlive this statement.
    const std::string host = "127.0.0.1:" + std::to_string(to);
    auto handshake = ws.async_handshake(host, "/echo", tuple);
    auto [he] = co_await std::move(handshake);
    if (he) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto reading = ws.async_read(buffer, tuple);
      auto [re, rn] = co_await std::move(reading);
      if (re) co_return;
      ws.text(ws.got_text());
      auto writing = ws.async_write(buffer.data(), tuple);
      auto [we, wn] = co_await std::move(writing);
      if (we) co_return;
      buffer.consume(buffer.size());
    }
  };
  asio::co_spawn(executor, loop(executor, port), asio::detached);
}

// What the whole process has spent so far: its context switches, what a round trip costs in
// thread hand-offs, and its CPU time, what it costs in work; the load of the machine changes
// both far less than it changes the time.
struct Usage {
  long switches = 0;
  double cpu_us = 0;
};
inline Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
  return {usage.ru_nvcsw + usage.ru_nivcsw, us(usage.ru_utime) + us(usage.ru_stime)};
}

// Round trips in microseconds, as the counters p50_us and p99_us; with `before` (usage_now()
// before the first), the switches and the CPU microseconds per round trip as switches and
// cpu_us.
inline void report_round_trips(benchmark::State& state, std::vector<double>& samples,
                               std::optional<Usage> before = std::nullopt) {
  if (samples.empty()) return;
  if (before) {
    const auto after = usage_now();
    const auto n = static_cast<double>(samples.size());
    state.counters["switches"] = static_cast<double>(after.switches - before->switches) / n;
    state.counters["cpu_us"] = (after.cpu_us - before->cpu_us) / n;
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace pelto::bench
