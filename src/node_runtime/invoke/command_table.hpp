#pragma once
// A command domain as a declarative table of rows {command name, params reader,
// operation}, and, for a command that changes something the user guards, the question
// asked before it runs. The table is the dispatch: its handler looks the command up,
// asks, reads the parameters and runs the operation raced against the invocation's
// token, the same way for every domain.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/async/task.hpp"
#include "node_runtime/approval_service.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime {

// What every operation learns of its invocation beside its parameters.
struct Invocation {
  std::string_view command;                 // the row's name
  std::optional<std::uint64_t> timeout_ms;  // the invocation's own deadline, when it gave one
  pelto::async::CancellationToken token;    // fires on the gateway's cancel or the deadline
  std::string node_id = {};                 // the node the gateway addressed
};

// The reader of a command without parameters.
struct NoParams {};
inline NodeResult<NoParams> no_params(const MethodParams&) { return NoParams{}; }

// A domain whose command list is final but whose commands are not built yet; each of its
// rows answers ExecutionFailed "<command> is not implemented yet".
struct PendingDomain {};
CommandResult not_implemented(std::shared_ptr<PendingDomain>, NoParams, Invocation call);

// What the user is asked before the command runs, from its raw parameters.
using Question = std::string (*)(const MethodParams& params);

// The answer of a command that needs approval when the configuration lent no service.
inline constexpr std::string_view kNoApprover = "No approver for sensitive operations";

// The reader of a command that hands its parameters on whole.
inline NodeResult<nlohmann::json> whole_params(const MethodParams& params) { return params.all(); }

namespace detail {
pelto::async::Task<CommandResult> answer_now(CommandResult result);

template <class>
struct MemberOf;
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
  using type = C;
};
}  // namespace detail

// The operation of a row that hands the parameters whole to a member of the domain object,
// such as whole_member<&Transfers::prepare>.
template <auto Member>
pelto::async::Task<CommandResult> whole_member(
    std::shared_ptr<typename detail::MemberOf<decltype(Member)>::type> domain,
    nlohmann::json params, Invocation) {
  auto op = ((*domain).*Member)(std::move(params));
  co_return co_await std::move(op);
}

template <class Domain>
class CommandRow {
 public:
  // `read` turns the parameters into what `operate` takes, or fails with the answer;
  // `operate(domain, params, invocation)` answers at once or as a task.
  template <class Reader, class Operation>
  CommandRow(std::string_view name, Reader read, Operation operate, Question ask = nullptr)
      : name_(name), ask_(ask), start_(bind(std::move(read), std::move(operate))) {}

  std::string_view name() const { return name_; }
  Question question() const { return ask_; }

  // Reads the parameters and starts the operation. Not a coroutine: `params` is read
  // before this returns.
  pelto::async::Task<CommandResult> start(std::shared_ptr<Domain> domain,
                                          const MethodParams& params, Invocation call) const {
    return start_(std::move(domain), params, std::move(call));
  }

 private:
  using Start = std::function<pelto::async::Task<CommandResult>(std::shared_ptr<Domain>,
                                                                const MethodParams&, Invocation)>;

  template <class Reader, class Operation>
  static Start bind(Reader read, Operation operate) {
    return [read = std::move(read), operate = std::move(operate)](
               std::shared_ptr<Domain> domain, const MethodParams& params,
               Invocation call) -> pelto::async::Task<CommandResult> {
      auto read_params = read(params);
      if (!read_params) return detail::answer_now(std::unexpected(read_params.error()));
      using Answer = decltype(operate(std::move(domain), std::move(*read_params), call));
      if constexpr (std::is_same_v<Answer, CommandResult>) {
        return detail::answer_now(
            operate(std::move(domain), std::move(*read_params), std::move(call)));
      } else {
        return operate(std::move(domain), std::move(*read_params), std::move(call));
      }
    };
  }

  std::string_view name_;
  Question ask_;
  Start start_;
};

template <class Domain>
class CommandTable {
 public:
  CommandTable(std::initializer_list<CommandRow<Domain>> rows) : rows_(rows) {}

  // Exact, case-sensitive.
  const CommandRow<Domain>* find(std::string_view command) const {
    for (const auto& row : rows_) {
      if (row.name() == command) return &row;
    }
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_) out.emplace_back(row.name());
    return out;
  }

 private:
  std::vector<CommandRow<Domain>> rows_;
};

namespace detail {
// The approval before a row that asks; `approver` may be null.
pelto::async::Task<NodeResult<>> ask_first(std::shared_ptr<SensitiveOperationApprover> approver,
                                           std::string command, std::string question);
// The answer of an operation the token stopped.
CommandResult cancelled_answer(std::string_view command);
}  // namespace detail

// The handler of one configuration: the table over the domain object it built.
template <class Domain>
class TableHandler : public CommandHandler {
 public:
  // The domain object of a call another domain confined to its own folders; none: such a call
  // runs over the handler's own object.
  using Confine = std::shared_ptr<Domain> (*)(const PeerCall& peer);

  // `table` outlives the handler (tables are static).
  TableHandler(std::shared_ptr<Domain> domain, const CommandTable<Domain>& table,
               std::shared_ptr<SensitiveOperationApprover> approver = nullptr,
               Confine confine = nullptr)
      : domain_(std::move(domain)),
        table_(&table),
        approver_(std::move(approver)),
        confine_(confine) {}

  std::vector<std::string> commands() const override { return table_->names(); }

  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override {
    const CommandRow<Domain>* row = table_->find(request.command);
    if (!row) co_return std::unexpected(NodeError::command_not_found(std::move(request.command)));
    Invocation call{row->name(), request.timeout_ms, token, request.node_id};
    auto op = run(row, std::move(request.params), std::move(request.peer), call);
    auto raced = pelto::async::run_until_cancelled(token, std::move(op));
    auto result = co_await std::move(raced);
    if (!result) co_return detail::cancelled_answer(row->name());
    co_return std::move(*result);
  }

  const std::shared_ptr<Domain>& domain() const { return domain_; }

 private:
  pelto::async::Task<CommandResult> run(const CommandRow<Domain>* row, nlohmann::json raw,
                                        std::shared_ptr<const PeerCall> peer, Invocation call) {
    const MethodParams params(raw);
    const Question ask = row->question();
    if (ask && !(peer && peer->approved)) {
      auto approval = detail::ask_first(approver_, std::string(call.command), ask(params));
      if (auto approved = co_await std::move(approval); !approved) {
        co_return std::unexpected(approved.error());
      }
    }
    auto domain = peer && confine_ ? confine_(*peer) : domain_;
    auto op = row->start(std::move(domain), params, call);
    co_return co_await std::move(op);
  }

  std::shared_ptr<Domain> domain_;
  const CommandTable<Domain>* table_;
  std::shared_ptr<SensitiveOperationApprover> approver_;
  Confine confine_;
};

// A domain whose handler is its table over an object built from each configuration's loan;
// the loan's approval service answers the rows that ask.
template <class Domain>
class TableFactory : public DomainFactory {
 public:
  TableFactory(std::string_view name, const CommandTable<Domain>& table)
      : name_(name), table_(table) {}

  std::string_view name() const override { return name_; }
  std::vector<std::string> commands() const override { return table_.names(); }
  std::shared_ptr<CommandHandler> build(DomainLoan loan) const override {
    std::shared_ptr<SensitiveOperationApprover> approver = loan.approvals;
    auto domain = make(std::move(loan));
    if (!domain) return nullptr;
    return std::make_shared<TableHandler<Domain>>(std::move(domain), table_, std::move(approver),
                                                  confiner());
  }

 protected:
  // The domain object of one configuration; null: the domain serves nothing in it.
  virtual std::shared_ptr<Domain> make(DomainLoan loan) const = 0;
  // How a call another domain confined gets its domain object; none by default.
  virtual typename TableHandler<Domain>::Confine confiner() const { return nullptr; }

 private:
  std::string_view name_;
  const CommandTable<Domain>& table_;
};

// The factory of a domain whose commands are all pending.
class PendingDomainFactory : public TableFactory<PendingDomain> {
 public:
  using TableFactory::TableFactory;

 protected:
  std::shared_ptr<PendingDomain> make(DomainLoan loan) const override;
};

}  // namespace pelto::node_runtime
