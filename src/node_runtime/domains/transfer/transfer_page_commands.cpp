#include "node_runtime/domains/transfer/transfer_page_commands.hpp"

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/transfer/transfer_domain.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/policy/file_work.hpp"

namespace pelto::node_runtime::transfer {

pelto::async::Task<CommandAnswer> p2p_write_chunk(std::shared_ptr<NodeRuntime> runtime,
                                                  P2pChunk chunk) {
  auto retained = runtime->retained_state(std::string(kTransferDomain));
  auto engine = std::dynamic_pointer_cast<TransferEngine>(co_await std::move(retained));
  if (!engine) co_return CommandAnswer(std::unexpect, "NodeRuntime not configured");
  auto decode = pelto::async::run_blocking(
      [text = std::move(chunk.chunk_base64)] { return pelto::encoding::base64_decode(text); });
  std::expected<std::string, pelto::encoding::DecodeError> data;
  try {
    data = co_await std::move(decode);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return CommandAnswer(std::unexpect, policy::blocking_pool_busy(e).display());
  }
  if (!data) {
    co_return CommandAnswer(std::unexpect,
                            "Failed to decode base64 chunk: " + data.error().message);
  }
  auto write = transfer_write_chunk(engine, chunk.transfer_id, chunk.chunk_index, std::move(*data),
                                    chunk.chunk_sha256);
  auto received = co_await std::move(write);
  if (!received) co_return CommandAnswer(std::unexpect, received.error().display());
  nlohmann::ordered_json answer;
  answer["transfer_id"] = chunk.transfer_id;
  answer["received_chunks"] = *received;
  co_return CommandAnswer(std::move(answer));
}

}  // namespace pelto::node_runtime::transfer
