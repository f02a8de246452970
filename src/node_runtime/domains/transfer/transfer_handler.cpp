#include "node_runtime/domains/transfer/transfer_handler.hpp"

namespace pelto::node_runtime::transfer {

std::vector<std::string> transfer_methods() {
  return {
      "pelto.transfer.prepareReceive",   "pelto.transfer.writeChunk", "pelto.transfer.status",
      "pelto.transfer.commit",           "pelto.transfer.abort",      "pelto.transfer.source.stat",
      "pelto.transfer.source.readChunk",
  };
}

}  // namespace pelto::node_runtime::transfer
