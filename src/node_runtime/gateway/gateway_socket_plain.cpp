#include "node_runtime/gateway/gateway_stream.hpp"

namespace pelto::node_runtime::gateway_stream {

std::shared_ptr<SocketStream> make_plain_stream(Strand strand,
                                                std::shared_ptr<pelto::clock::AsyncClock> clock) {
  return std::make_shared<PlainSocket>(std::move(strand), std::move(clock));
}

}  // namespace pelto::node_runtime::gateway_stream
