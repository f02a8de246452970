#include "node_runtime/gateway/gateway_stream.hpp"

namespace pelto::node_runtime::gateway_stream {

std::shared_ptr<SocketStream> make_tls_stream(Strand strand,
                                              std::shared_ptr<pelto::clock::AsyncClock> clock) {
  return std::make_shared<TlsSocket>(std::move(strand), std::move(clock));
}

}  // namespace pelto::node_runtime::gateway_stream
