#pragma once
// The front-end command through which the pages hand over a chunk a peer sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime::transfer {

struct P2pChunk {
  std::string transfer_id;
  std::uint32_t chunk_index = 0;
  std::string chunk_base64;
  std::optional<std::string> chunk_sha256;
};

// {transfer_id, received_chunks}, or "NodeRuntime not configured", the decoder's
// message, or the transfer store's error text.
pelto::async::Task<CommandAnswer> p2p_write_chunk(std::shared_ptr<NodeRuntime> runtime,
                                                  P2pChunk chunk);

}  // namespace pelto::node_runtime::transfer
