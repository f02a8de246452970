#pragma once
// The computer-use handler over the domain's table, the same way for every row: the command is
// logged, its typed request read once, a gated row's record passes the gate first, the row's
// operation runs raced against the invocation's token, and a gated step that got past the gate
// ends in a step event to the pages and a line of the private audit file, however it ended
// (cancelled and timed out included).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/clock/async_clock.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/domains/computer_use/commands/domain_state.hpp"
#include "node_runtime/domains/computer_use/gate/action.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"
#include "node_runtime/domains/computer_use/gate/step.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

// Whether a command only reads the desktop, or acts and so passes the gate first.
enum class CuClass { ReadOnly, Gated };

// What an operation is handed beside its request.
struct CuCall {
  Invocation invocation;
  CuTargets approved;  // a gated row's: what the gate decided on, for each input to check
};

// A row's request read from the params, ready to run.
struct CuStart {
  std::optional<CuAction> action;  // a gated row's record: what the gate judges and the step names
  std::function<pelto::async::Task<CommandResult>(std::shared_ptr<CuDomain>, CuCall)> run;
};

// One command: its name, its gate class, the reader of its typed request and its operation
// `operate(domain, request, call)`. A gated row's request is the action record the gate judges.
class CuRow {
 public:
  template <class Reader, class Operation>
  CuRow(std::string_view name, CuClass gate, Reader read, Operation operate)
      : name_(name), gate_(gate), read_(bind(std::move(read), std::move(operate))) {}

  std::string_view name() const { return name_; }
  CuClass gate() const { return gate_; }
  NodeResult<CuStart> read(const MethodParams& params) const { return read_(params); }

 private:
  using Read = std::function<NodeResult<CuStart>(const MethodParams&)>;

  template <class Reader, class Operation>
  static Read bind(Reader read, Operation operate) {
    return [read = std::move(read),
            operate = std::move(operate)](const MethodParams& params) -> NodeResult<CuStart> {
      auto request = read(params);
      if (!request) return std::unexpected(request.error());
      CuStart start;
      if constexpr (std::is_same_v<std::decay_t<decltype(*request)>, CuAction>) {
        start.action = *request;
      }
      start.run = [operate, request = std::move(*request)](std::shared_ptr<CuDomain> domain,
                                                           CuCall call) {
        return operate(std::move(domain), request, std::move(call));
      };
      return start;
    };
  }

  std::string_view name_;
  CuClass gate_;
  Read read_;
};

// The rows by name; exact and case-sensitive.
class CuTable {
 public:
  CuTable(std::initializer_list<CuRow> rows) : rows_(rows) {}
  const CuRow* find(std::string_view command) const;
  std::vector<std::string> names() const;

 private:
  std::vector<CuRow> rows_;
};

class ComputerUseHandler final : public CommandHandler {
 public:
  // `table` outlives the handler (tables are static).
  ComputerUseHandler(std::shared_ptr<CuDomain> domain, const CuTable& table)
      : domain_(std::move(domain)), table_(table) {}

  std::vector<std::string> commands() const override { return table_.names(); }
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override;

  const std::shared_ptr<CuDomain>& domain() const { return domain_; }

 private:
  std::shared_ptr<CuDomain> domain_;
  const CuTable& table_;
};

}  // namespace pelto::node_runtime::computer_use
