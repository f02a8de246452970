#include "node_runtime/domains/domain_set.hpp"

#include <gtest/gtest.h>

#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/approvals/exec_approvals.hpp"
#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/policy/fs_policy.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using pelto::test::WsServer;
using testing::RuntimeFixture;
namespace async = pelto::async;
namespace fs = std::filesystem;

// The runtime as the application builds it: the whole set and the approval services.
struct SetFixture {
  std::shared_ptr<policy::FsPolicyState> policy = policy::FsPolicyState::from_allowed_dirs({});
  std::shared_ptr<workspace::WorkspaceState> workspace =
      std::make_shared<workspace::WorkspaceState>();
  DomainSet domains = domain_set({workspace});
  RuntimeFixture f{
      domains, 5000ms,  approvals::exec_approval_services(std::make_shared<RecordingAppHandle>()),
      4,       nullptr, policy};

  CommandResult invoke(const ContextPtr& ctx, std::string command, nlohmann::json params) {
    auto handler = ctx->dispatcher->find(command);
    if (!handler) return std::unexpected(NodeError::command_not_found(command));
    InvokeRequest request;
    request.command = std::move(command);
    request.params = std::move(params);
    return f.rt.block_on(handler->handle(std::move(request), {}));
  }
};

TEST(DomainSet, RegistersTheTwelveDomainsInOrderAndPreparesTheDirectories) {
  SetFixture s;
  std::vector<std::string> names;
  for (const auto& domain : s.domains) names.emplace_back(domain->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"system", "transfer", "browser_bridge", "canvas", "screen",
                                      "filesystem", "workspace", "clipboard", "sysinfo", "process",
                                      "browser_runtime", "computer_use"}));
  WsServer server;
  ASSERT_TRUE(s.f.configure(s.f.config(server.url(), "A")));
  auto ctx = s.f.context_of("A");
  ASSERT_TRUE(ctx && ctx->dispatcher);
  std::size_t count = 0;
  for (const auto& domain : s.domains) {
    const auto commands = domain->commands();
    ASSERT_FALSE(commands.empty()) << domain->name();
    for (const auto& command : commands) EXPECT_TRUE(ctx->dispatcher->find(command)) << command;
    count += commands.size();
  }
  EXPECT_EQ(ctx->dispatcher->size(), count);  // no name is listed twice
  for (const char* d : {"transfers", "security", "node-audit"}) {
    EXPECT_TRUE(fs::is_directory(s.f.data_dir() / d)) << d;
  }
}

// A domain that claims a command another domain serves.
class Copycat final : public DomainFactory {
 public:
  std::string_view name() const override { return "copycat"; }
  std::vector<std::string> commands() const override { return {"copycat.own", "fs.read"}; }
  std::shared_ptr<CommandHandler> build(DomainLoan) const override { return nullptr; }
};

// Two domains that register one name fail start-up, and configuration, naming both; neither
// silently takes the other's command.
TEST(DomainSet, ACommandNameServedTwiceFailsNamingBothDomains) {
  SetFixture s;
  EXPECT_TRUE(check_command_names(s.domains));
  DomainSet twice = s.domains;
  twice.push_back(std::make_shared<Copycat>());
  const std::string message =
      "the command fs.read is registered by both the filesystem and the copycat domains";
  EXPECT_EQ(check_command_names(twice).error(), message);

  struct Handler final : CommandHandler {
    explicit Handler(std::vector<std::string> n) : names(std::move(n)) {}
    std::vector<std::string> commands() const override { return names; }
    async::Task<CommandResult> handle(InvokeRequest, async::CancellationToken) override {
      co_return nlohmann::json(nullptr);
    }
    std::vector<std::string> names;
  };
  CommandDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.register_handler(
      std::make_shared<Handler>(std::vector<std::string>{"fs.read", "fs.write"}), "filesystem"));
  const auto before = dispatcher.size();
  EXPECT_EQ(dispatcher.register_handler(std::make_shared<Handler>(Copycat().commands()), "copycat")
                .error(),
            message);
  EXPECT_EQ(dispatcher.size(), before);  // nothing of the refused domain was registered
  EXPECT_EQ(dispatcher.find("copycat.own"), nullptr);
}

TEST(DomainSet, DomainsShareThePolicyTheSavedApprovalsAndOneComputerUseHandler) {
  SetFixture s;
  WsServer server;
  auto saved = approvals::default_approval_config();
  approvals::apply_exec_approval_mode(saved, "ask");
  s.f.dir.write("data/security/exec_approvals.json", approvals::serialize_approval_config(saved));

  ASSERT_TRUE(s.f.configure(s.f.config(server.url(), "A")));
  auto a = s.f.context_of("A");
  ASSERT_TRUE(a && a->dispatcher);
  auto fs_domain = std::dynamic_pointer_cast<TableHandler<policy::FsPolicyState>>(
      a->dispatcher->find("fs.read"));
  ASSERT_TRUE(fs_domain);
  EXPECT_EQ(fs_domain->domain(), s.policy);

  // The system domain reads and writes the configuration's approval file (a change that
  // only tightens the policy needs no prompt).
  EXPECT_EQ(s.invoke(a, "system.execApprovals.get", nullptr),
            CommandResult(nlohmann::json(approvals::approval_config_json(saved))));
  auto deny = saved;
  approvals::apply_exec_approval_mode(deny, "deny");
  ASSERT_TRUE(s.invoke(a, "system.execApprovals.set",
                       nlohmann::json(approvals::approval_config_json(deny))));
  EXPECT_EQ(s.f.dir.read("data/security/exec_approvals.json"),
            approvals::serialize_approval_config(deny));

  // A further avatar of the same principal gets its own dispatcher and limiter around the
  // same computer-use handler.
  s.f.rt.block_on([](std::shared_ptr<workspace::WorkspaceState> ws) -> async::Task<void> {
    auto leases = co_await ws->leases().lock();
    workspace::WorkspaceLease lease;
    lease.binding.scope = {"t1", "u1", "p1", "n1"};
    lease.avatar_id = "A";
    (*leases)["lease-a"] = std::move(lease);
  }(s.workspace));
  ASSERT_TRUE(s.f.configure(s.f.config(server.url(), "B")));
  auto b = s.f.context_of("B");
  ASSERT_TRUE(b && b->dispatcher);
  EXPECT_NE(a->dispatcher, b->dispatcher);
  EXPECT_NE(a->dispatcher->rate_limiter(), b->dispatcher->rate_limiter());
  EXPECT_EQ(a->dispatcher->find("cu_observe"), b->dispatcher->find("cu_observe"));
  EXPECT_NE(a->dispatcher->find("canvas.present"), b->dispatcher->find("canvas.present"));
}

TEST(DomainSet, WithoutALentPolicyTheSavedOneIsServedToEveryConfiguration) {
  RuntimeFixture f{domain_set({std::make_shared<workspace::WorkspaceState>()})};
  const std::string shared = (f.dir.path() / "shared").string();
  f.dir.write("data/fs_policy.json", nlohmann::json{{"allowed_dirs", {shared}}}.dump());
  WsServer server;
  auto policy_of = [&](const std::string& avatar) -> std::shared_ptr<policy::FsPolicyState> {
    if (!f.configure(f.config(server.url(), avatar))) return nullptr;
    auto ctx = f.context_of(avatar);
    auto handler = std::dynamic_pointer_cast<TableHandler<policy::FsPolicyState>>(
        ctx ? ctx->dispatcher->find("fs.read") : nullptr);
    return handler ? handler->domain() : nullptr;
  };
  auto a = policy_of("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->policy_file(), f.data_dir() / "fs_policy.json");
  EXPECT_EQ(a->configured_dirs(), (std::vector<std::string>{shared}));
  EXPECT_EQ(policy_of("B"), a);
}

}  // namespace
}  // namespace pelto::node_runtime
