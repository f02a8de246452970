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

// The process's context switches so far: what a round trip costs in thread hand-offs, which
// the load of the machine changes far less than it changes the time.
inline long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Round trips in microseconds, as the counters p50_us and p99_us; with `switches_before`
// (context_switches() before the first), the switches per round trip as switches.
inline void report_round_trips(benchmark::State& state, std::vector<double>& samples,
                               long switches_before = -1) {
  if (samples.empty()) return;
  if (switches_before >= 0) {
    state.counters["switches"] = static_cast<double>(context_switches() - switches_before) /
                                 static_cast<double>(samples.size());
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace pelto::bench
