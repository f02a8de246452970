#pragma once
// Bench-only: the floor of one loopback WebSocket round trip, a plain Beast client that sends
// every message it reads straight back, and the median and tail of measured round trips.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// Round trips in microseconds, as the counters p50_us and p99_us.
inline void report_round_trips(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

}  // namespace pelto::bench
