#include "node_runtime/invoke/command_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/async/runtime.hpp"
#include "common/json/json.hpp"

namespace pelto::node_runtime {
namespace {

using Kind = NodeError::Kind;

TEST(NodeError, DisplayTexts) {
  const std::pair<NodeError, const char*> cases[] = {
      {NodeError::command_not_found("x"), "Command not found: x"},
      {NodeError::execution_failed("x"), "Execution failed: x"},
      {NodeError::permission_denied("x"), "Permission denied: x"},
      {NodeError::timeout("x"), "Timeout: x"},
      {NodeError::validation_failed("x"), "Validation failed: x"},
      {NodeError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory"},
      {NodeError::serialization(pelto::json::missing_field("id")),
       "Serialization error: missing field `id`"},
      {NodeError::web_socket("x"), "WebSocket error: x"},
      {NodeError::browser_bridge("x"), "Browser bridge error: x"},
      {NodeError::cancelled("x"), "Cancelled: x"},
      {NodeError::internal("x"), "Internal error: x"},
  };
  int index = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(static_cast<int>(error.kind()), index++) << text;
    EXPECT_EQ(error.display(), text);
  }
}

TEST(NodeError, WireErrorTable) {
  struct Case {
    NodeError error;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {NodeError::permission_denied("WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"),
       "WORKSPACE_CAPABILITY_INVALID", "WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"},
      {NodeError::permission_denied("lease: WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"), "EXEC_ERROR",
       "Permission denied: lease: WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"},
      {NodeError::execution_failed("WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"), "EXEC_ERROR",
       "Execution failed: WORKSPACE_CAPABILITY_REVOKED_OR_INVALID"},
      {NodeError::cancelled("system.run cancelled by node.invoke.cancel"), "ABORTED",
       "system.run cancelled by node.invoke.cancel"},
      {NodeError::cancelled(""), "ABORTED", ""},
      {NodeError::timeout("took too long"), "EXEC_ERROR", "Timeout: took too long"},
      {NodeError::command_not_found("fs.READ"), "EXEC_ERROR", "Command not found: fs.READ"},
  };
  for (const auto& c : cases) {
    const nlohmann::json wire = c.error.wire_error();
    EXPECT_EQ(wire, (nlohmann::json{{"code", c.code}, {"message", c.message}}))
        << c.error.display();
    EXPECT_EQ(c.error.wire_code(), c.code);
  }
  EXPECT_EQ(pelto::json::dump(NodeError::cancelled("").wire_error()),
            R"({"code":"ABORTED","message":""})");
}

class FakeDomain : public CommandHandler {
 public:
  FakeDomain(std::string tag, std::vector<std::string> names)
      : tag_(std::move(tag)), names_(std::move(names)) {}
  std::vector<std::string> commands() const override { return names_; }
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken) override {
    ++calls;
    co_return nlohmann::json{{"tag", tag_}, {"command", request.command}};
  }
  std::atomic<int> calls{0};

 private:
  std::string tag_;
  std::vector<std::string> names_;
};

TEST(CommandDispatcher, ANameIsServedByOneDomainAndLookupIsExact) {
  auto first = std::make_shared<FakeDomain>("first", std::vector<std::string>{"a.one", "a.two"});
  auto second =
      std::make_shared<FakeDomain>("second", std::vector<std::string>{"a.two", "b.three"});
  auto third = std::make_shared<FakeDomain>("third", std::vector<std::string>{"b.three", "c.x"});
  auto twice = std::make_shared<FakeDomain>("twice", std::vector<std::string>{"d.x", "d.x"});
  CommandDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.register_handler(first, "first"));
  EXPECT_EQ(dispatcher.register_handler(second, "second").error(),
            "the command a.two is registered by both the first and the second domains");
  EXPECT_EQ(dispatcher.register_handler(twice, "twice").error(),
            "the twice domain lists the command d.x twice");
  ASSERT_TRUE(dispatcher.register_handler(third, "third"));
  EXPECT_EQ(dispatcher.size(), 4u);
  EXPECT_EQ(dispatcher.find("a.one"), first);
  EXPECT_EQ(dispatcher.find("a.two"), first);
  EXPECT_EQ(dispatcher.find("b.three"), third);
  EXPECT_EQ(dispatcher.find("d.x"), nullptr);
  // The dispatcher keeps its own references, and none of a refused domain.
  EXPECT_EQ(first.use_count(), 3);
  EXPECT_EQ(second.use_count(), 1);

  for (const char* miss : {"A.one", "a", "a.one.x", "a.on", ""}) {
    auto r = dispatcher.lookup(miss);
    ASSERT_FALSE(r) << miss;
    EXPECT_EQ(r.error(), NodeError::command_not_found(miss));
  }
  EXPECT_FALSE(dispatcher.rate_limiter());
  EXPECT_FALSE(dispatcher.audit_logger());
}

}  // namespace
}  // namespace pelto::node_runtime
