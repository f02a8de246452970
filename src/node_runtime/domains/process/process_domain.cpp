#include "node_runtime/domains/process/process_domain.hpp"

#include <unistd.h>

#include "node_runtime/domains/process/process_list.hpp"

namespace pelto::node_runtime::process {

namespace {

class ProcessFactory final : public TableFactory<ProcessDomain> {
 public:
  explicit ProcessFactory(ReaderFactory reader)
      : TableFactory("process", process_table()), reader_(std::move(reader)) {}

 protected:
  std::shared_ptr<ProcessDomain> make(DomainLoan loan) const override {
    return std::make_shared<ProcessDomain>(ProcessDomain{
        std::move(loan.approvals), reader_, static_cast<std::int32_t>(::getpid()), ::getuid()});
  }

 private:
  ReaderFactory reader_;
};

}  // namespace

const CommandTable<ProcessDomain>& process_table() {
  static const CommandTable<ProcessDomain> rows = {
      {"process.list", parse_list, list_processes},
      {"process.info", parse_info, process_info},
      {"process.kill", parse_kill, kill_process},
  };
  return rows;
}

std::shared_ptr<const DomainFactory> process_domain(ReaderFactory reader) {
  if (!reader) reader = [] { return std::make_unique<desktop::LinuxSystemReader>(); };
  return std::make_shared<ProcessFactory>(std::move(reader));
}

}  // namespace pelto::node_runtime::process
