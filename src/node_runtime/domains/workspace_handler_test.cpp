// The workspace methods with the file domain beside them: a task's file actions run through
// the dispatcher as in a configuration, so these tests live with the set of domains.
#include "node_runtime/domains/workspace/workspace_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/async/runtime.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "node_runtime/domains/workspace/workspace_paths.hpp"
#include "tests/support/blocking_jam.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::workspace {
namespace {

namespace fs = std::filesystem;
namespace async = pelto::async;
using Json = nlohmann::json;

const ProjectScope kScope{"t1", "u1", "p1", "n1"};

// Answers every question as told, recording it; `during` runs while the user decides.
struct ScriptedApprover final : SensitiveOperationApprover {
  std::vector<std::pair<std::string, std::string>> asked;
  std::function<async::Task<void>()> during;
  async::Task<NodeResult<>> approve_sensitive_op(std::string op, std::string what) override {
    asked.emplace_back(std::move(op), std::move(what));
    if (during) {
      // The closure lives until its task is done.
      auto body = std::exchange(during, {});
      auto task = body();
      co_await std::move(task);
    }
    co_return NodeResult<>{};
  }
};

// A dispatcher holding the filesystem domain, as a configuration builds it.
std::shared_ptr<CommandDispatcher> file_commands() {
  auto commands = std::make_shared<CommandDispatcher>();
  EXPECT_TRUE(commands->register_handler(filesystem::filesystem_domain()->build(DomainLoan{}),
                                         "filesystem"));
  return commands;
}

class WorkspaceTask : public test::TempDirTest {
 protected:
  WorkspaceTask() {
    base_ = fs::canonical(temp_path());
    fs::create_directories(base_ / "r1");
    fs::create_directories(base_ / "r2");
    binding_ = {
        kScope,
        3,
        {{"r1", "One", (base_ / "r1").string(), 0}, {"r2", "Two", (base_ / "r2").string(), 1}},
        std::nullopt};
  }

  void add_lease(const std::string& id, std::string avatar = "A", std::string session = "s") {
    rt_.block_on([](std::shared_ptr<WorkspaceState> s, std::string id,
                    WorkspaceLease lease) -> async::Task<void> {
      auto leases = co_await s->leases().lock();
      (*leases)[id] = std::move(lease);
    }(state_, id, WorkspaceLease{binding_, std::move(avatar), std::move(session), std::nullopt}));
  }
  std::vector<std::string> lease_ids() {
    return rt_.block_on(
        [](std::shared_ptr<WorkspaceState> s) -> async::Task<std::vector<std::string>> {
          auto leases = co_await s->leases().lock();
          std::vector<std::string> out;
          for (const auto& [id, l] : *leases) out.push_back(id);
          co_return out;
        }(state_));
  }

  CommandResult call(WorkspaceHandler& h, std::string command, Json params) {
    InvokeRequest request;
    request.command = std::move(command);
    request.params = std::move(params);
    return rt_.block_on(h.handle(std::move(request), {}));
  }
  CommandResult call(std::string command, Json params) {
    return call(handler_, std::move(command), std::move(params));
  }
  static std::string error_of(const CommandResult& r) {
    return r ? "<ok " + r->dump() + ">" : r.error().display();
  }

  Json prepare_params(std::string lease = "L", std::string context = "ctx") {
    return {{"leaseId", lease},  {"contextId", context}, {"tenantId", "t1"},    {"userId", "u1"},
            {"projectId", "p1"}, {"sessionKey", "s"},    {"bindingRevision", 3}};
  }
  // Prepares lease L for context ctx and keeps its capability for execute().
  void bind() {
    add_lease("L");
    auto r = call("workspace.prepare", prepare_params());
    ASSERT_TRUE(r) << r.error().display();
    capability_ = (*r)["capability"];
  }
  CommandResult execute(Json params) {
    params["contextId"] = "ctx";
    params["capability"] = capability_;
    if (!params.contains("rootId")) params["rootId"] = "r1";
    return call("workspace.execute", std::move(params));
  }
  std::string manifest() const {
    return temp_.read("projects/" + *project_scope_key(kScope) + ".sources.json");
  }

  async::Runtime rt_{2};
  fs::path base_;
  ProjectBinding binding_;
  std::shared_ptr<WorkspaceState> state_ =
      std::make_shared<WorkspaceState>(temp_path() / "projects");
  std::shared_ptr<ScriptedApprover> approver_ = std::make_shared<ScriptedApprover>();
  std::shared_ptr<CommandDispatcher> peers_ = file_commands();
  WorkspaceHandler handler_{{"A", "n1", "t1", "u1"}, state_, approver_, peers_};
  std::string capability_;
};

TEST_F(WorkspaceTask, PrepareRefusals) {
  add_lease("L");
  const std::string mismatch = "Permission denied: Workspace lease does not match this task";
  struct Case {
    std::string name;
    Json params;
    std::string expected;
  };
  auto with = [&](const char* key, Json value) {
    auto p = prepare_params();
    p[key] = std::move(value);
    return p;
  };
  const std::vector<Case> cases = {
      {"principal", with("userId", "u2"),
       "Permission denied: Workspace principal does not match the connected account"},
      {"not an object", Json::array(),
       "Permission denied: Workspace principal does not match the connected account"},
      {"no lease", with("leaseId", "nope"), "Permission denied: WORKSPACE_LEASE_REQUIRED"},
      {"no context",
       [&] {
         auto p = prepare_params();
         p.erase("contextId");
         return p;
       }(),
       "Validation failed: Missing contextId"},
      {"float revision", with("bindingRevision", 3.0), mismatch},
      {"text revision", with("bindingRevision", "3"), mismatch},
      {"other project", with("projectId", "p2"), mismatch},
      {"other session", with("sessionKey", "s2"), mismatch},
      {"bad context", with("contextId", "a\tb"), "Validation failed: Invalid workspace identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("workspace.prepare", c.params)), c.expected);
  }
  // Without a tenant on the connection, a tenantId is a principal mismatch and its absence
  // is a missing parameter.
  WorkspaceHandler no_tenant{{"A", "n1", std::nullopt, "u1"}, state_, approver_};
  EXPECT_EQ(error_of(call(no_tenant, "workspace.prepare", prepare_params())),
            "Permission denied: Workspace principal does not match the connected account");
  auto p = prepare_params();
  p.erase("tenantId");
  EXPECT_EQ(error_of(call(no_tenant, "workspace.prepare", p)),
            "Validation failed: Missing tenantId");
  WorkspaceHandler other_avatar{{"B", "n1", "t1", "u1"}, state_, approver_};
  EXPECT_EQ(error_of(call(other_avatar, "workspace.prepare", prepare_params())), mismatch);
  EXPECT_EQ(error_of(call("workspace.nope", Json::object())), "Command not found: workspace.nope");
}

TEST_F(WorkspaceTask, PrepareGrantsOnceAndHandsTheGrantOn) {
  temp_.write("r1/AGENTS.md", "rules one");
  temp_.write("r1/src/main.c", "int main;");
  temp_.write("r1/gone.txt", "g");
  temp_.write("r1/dir-now.txt", "d");
  ASSERT_TRUE(
      record_loaded_source(state_->projects_dir(), kScope, binding_.roots[0], "src/main.c"));
  ASSERT_TRUE(record_loaded_source(state_->projects_dir(), kScope, binding_.roots[0], "gone.txt"));
  ASSERT_TRUE(
      record_loaded_source(state_->projects_dir(), kScope, binding_.roots[0], "dir-now.txt"));
  ASSERT_TRUE(record_loaded_source(state_->projects_dir(), kScope,
                                   {"r1", "Old", (base_ / "r2").string(), 0}, ""));
  fs::remove(base_ / "r1/gone.txt");
  fs::remove(base_ / "r1/dir-now.txt");
  fs::create_directory(base_ / "r1/dir-now.txt");

  add_lease("L");
  auto first = call("workspace.prepare", prepare_params());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(
      std::regex_match((*first)["capability"].get<std::string>(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ((*first)["bindingRevision"], 3);
  EXPECT_EQ((*first)["outputLocation"], nullptr);
  EXPECT_EQ(
      (*first)["instructionSources"],
      Json::parse(
          R"([{"rootId":"r1","relativePath":"AGENTS.md","scopePath":"","content":"rules one"}])"));
  EXPECT_EQ(
      (*first)["roots"][1],
      (Json{{"rootId", "r2"}, {"name", "Two"}, {"path", (base_ / "r2").string()}, {"order", 1}}));
  EXPECT_EQ((*first)["loadedFiles"],
            (Json{{{"rootId", "r1"},
                   {"relativePath", "src/main.c"},
                   {"sha256", encoding::sha256_hex("int main;")}},
                  {{"rootId", "r1"}, {"relativePath", "gone.txt"}, {"deleted", true}},
                  {{"rootId", "r1"}, {"relativePath", "dir-now.txt"}, {"deleted", true}}}));

  // The same context again: the same grant, though the files changed.
  temp_.write("r1/AGENTS.md", "changed");
  temp_.write("r1/src/main.c", "changed");
  EXPECT_EQ(call("workspace.prepare", prepare_params()), first);
  EXPECT_EQ(error_of(call("workspace.prepare", prepare_params("L", "ctx-2"))),
            "Validation failed: Workspace lease already belongs to another context");

  // A second lease of the same avatar, binding and session takes the grant over.
  add_lease("L2");
  auto second = call("workspace.prepare", prepare_params("L2", "ctx"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["capability"], (*first)["capability"]);
  EXPECT_EQ(lease_ids(), (std::vector<std::string>{"L2"}));
  // One of another session may not.
  add_lease("L3", "A", "other-session");
  auto p = prepare_params("L3", "ctx");
  p["sessionKey"] = "other-session";
  EXPECT_EQ(error_of(call("workspace.prepare", p)),
            "Permission denied: Workspace contextId belongs to another task");
}

TEST_F(WorkspaceTask, OutputLocationRulesStopAtAFile) {
  binding_.output_location = OutputLocation{"r1", "a\\b\\c"};
  temp_.write("r1/a/AGENTS.md", "a rules");
  temp_.write("r1/a/b", "a file, not a folder");
  add_lease("L");
  auto r = call("workspace.prepare", prepare_params());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(
      (*r)["instructionSources"],
      Json::parse(
          R"([{"rootId":"r1","relativePath":"a/AGENTS.md","scopePath":"a","content":"a rules"}])"));
  EXPECT_EQ((*r)["outputLocation"], (Json{{"rootId", "r1"}, {"relativePath", "a\\b\\c"}}));
}

TEST_F(WorkspaceTask, ValidateAndRelease) {
  bind();
  const Json grant{{"contextId", "ctx"}, {"capability", capability_}};
  EXPECT_EQ(call("workspace.validate", grant), (Json{{"valid", true}}));
  auto prepared = execute({{"action", "targetPrepare"},
                           {"path", "up.txt"},
                           {"totalBytes", 1},
                           {"chunkSize", 1},
                           {"totalChunks", 1},
                           {"sha256", encoding::sha256_hex("u")}});
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto staged = upload_staging_dir(state_->projects_dir()) /
                      policy::partial_name((*prepared)["transferId"].get<std::string>());
  ASSERT_TRUE(fs::exists(staged));
  EXPECT_EQ(call("workspace.release", grant), (Json{{"released", true}}));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(lease_ids().empty());
  auto after = call("workspace.validate", grant);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().wire_code(), "WORKSPACE_CAPABILITY_INVALID");
  EXPECT_EQ(error_of(call("workspace.prepare", prepare_params())),
            "Permission denied: WORKSPACE_LEASE_REQUIRED");
}

TEST_F(WorkspaceTask, WritesNeedTheVersionTheyReplace) {
  bind();
  auto created = execute({{"action", "write"},
                          {"path", "notes\\new.txt"},
                          {"content", "one"},
                          {"createParents", true}});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ((*created)["version"], encoding::sha256_hex("one"));
  EXPECT_EQ(error_of(execute({{"action", "write"}, {"path", "notes/new.txt"}, {"content", "two"}})),
            "Validation failed: WORKSPACE_VERSION_REQUIRED: read the file before replacing it");
  EXPECT_EQ(error_of(execute({{"action", "write"},
                              {"path", "notes/new.txt"},
                              {"content", "two"},
                              {"expectedVersion", encoding::sha256_hex("zero")}})),
            "Validation failed: WORKSPACE_VERSION_CONFLICT: file changed since it was read");
  auto read = execute({{"action", "read"}, {"path", "notes/new.txt"}});
  ASSERT_TRUE(read) << read.error().display();
  auto replaced = execute({{"action", "write"},
                           {"path", "notes/new.txt"},
                           {"content", "two"},
                           {"overwrite", false},
                           {"expectedVersion", (*read)["version"]}});
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ((*replaced)["version"], encoding::sha256_hex("two"));
  EXPECT_EQ(temp_.read("r1/notes/new.txt"), "two");
  EXPECT_EQ(
      error_of(execute(
          {{"action", "write"}, {"path", "notes/new.txt"}, {"content", "x"}, {"append", true}})),
      "Validation failed: Workspace writes replace content with an expectedVersion; append is not "
      "supported");
  EXPECT_EQ(error_of(execute({{"action", "write"},
                              {"path", "missing.txt"},
                              {"content", "x"},
                              {"expectedVersion", encoding::sha256_hex("x")}})),
            "Validation failed: WORKSPACE_VERSION_CONFLICT: file was removed");
  EXPECT_EQ(approver_->asked.front(),
            (std::pair<std::string, std::string>{"fs.write", "Workspace write: notes\\new.txt"}));
  (void)execute({{"action", "mkdir"}});
  EXPECT_EQ(approver_->asked.back(),
            (std::pair<std::string, std::string>{"fs.mkdir", "Workspace mkdir: selected files"}));
}

TEST_F(WorkspaceTask, ApprovalWaitsWithoutTheLockAndTheGrantIsCheckedAgain) {
  bind();
  temp_.write("r1/keep.txt", "keep");
  approver_->during = [this]() -> async::Task<void> {
    InvokeRequest release;
    release.command = "workspace.release";
    release.params = {{"contextId", "ctx"}, {"capability", capability_}};
    auto op = handler_.handle(std::move(release), {});
    co_await std::move(op);
  };
  EXPECT_EQ(error_of(execute({{"action", "write"}, {"path", "new.txt"}, {"content", "x"}})),
            "Permission denied: WORKSPACE_CAPABILITY_REVOKED_OR_INVALID");
  EXPECT_FALSE(fs::exists(base_ / "r1/new.txt"));
}

TEST_F(WorkspaceTask, EditorFilesAreRefusedAfterApproval) {
  bind();
  const auto open = temp_.write("r1/docs/open.txt", "open");
  rt_.block_on([](std::shared_ptr<WorkspaceState> s, std::string path) -> async::Task<void> {
    auto sessions = co_await s->editor_sessions().lock();
    (*sessions)[{"main", "owner"}] = {path};
  }(state_, open.string()));
  const std::string refused =
      "Validation failed: WORKSPACE_FILE_OPEN_IN_EDITOR: save to a different file or close the "
      "local original first";
  EXPECT_EQ(error_of(execute({{"action", "write"},
                              {"path", "docs/open.txt"},
                              {"content", "x"},
                              {"expectedVersion", encoding::sha256_hex("open")}})),
            refused);
  EXPECT_EQ(error_of(execute({{"action", "delete"}, {"path", "docs"}, {"recursive", true}})),
            refused);
  EXPECT_EQ(approver_->asked.size(), 2u);
  EXPECT_EQ(temp_.read("r1/docs/open.txt"), "open");
}

TEST_F(WorkspaceTask, PathsAndDestinations) {
  bind();
  temp_.write("r1/a.txt", "a");
  temp_.write("r1/b.txt", "b");
  temp_.write("outside/x.txt", "x");
  fs::create_directory_symlink(base_ / "outside", base_ / "r1/out");
  EXPECT_EQ(error_of(execute({{"action", "move"}, {"fromPath", "a.txt"}, {"toPath", "b.txt"}})),
            "Validation failed: WORKSPACE_FILE_EXISTS: choose another destination");
  auto copied = execute(
      {{"action", "copy"}, {"fromPath", "a.txt"}, {"toRootId", "r2"}, {"toPath", "copied.txt"}});
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ((*copied)["toRootId"], "r2");
  EXPECT_EQ((*copied)["to"], "copied.txt");
  EXPECT_EQ(temp_.read("r2/copied.txt"), "a");
  EXPECT_EQ(error_of(execute({{"action", "read"}, {"path", ""}})),
            "Validation failed: Action requires a file path inside the root");
  EXPECT_EQ(error_of(execute({{"action", "delete"}, {"path", "."}})),
            "Validation failed: Action cannot modify a workspace root itself");
  EXPECT_EQ(error_of(execute({{"action", "Read"}, {"path", "a.txt"}})),
            "Validation failed: Unsupported workspace action");
  EXPECT_EQ(error_of(execute({{"action", "targetNope"}, {"path", "a.txt"}})),
            "Validation failed: Missing transferId");
  EXPECT_EQ(error_of(execute({{"action", "read"}, {"path", "a.txt"}, {"rootId", "r9"}})),
            "Validation failed: Unknown workspace rootId");

  // A listing of the root carries no absolute path of the bound folders.
  fs::remove(base_ / "r1/out");
  auto listed = execute({{"action", "list"}, {"path", ""}});
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->dump().find(base_.string()), std::string::npos) << listed->dump();
  EXPECT_EQ((*listed)["rootId"], "r1");
  // A path that resolves outside every bound folder fails the whole result.
  Json listing = {{"entries",
                   {{{"path", (base_ / "r2/in.txt").string()}},
                    {{"path", (base_ / "outside/x.txt").string()}}}}};
  auto mapped = map_workspace_result_paths(listing, binding_.roots, binding_.roots[0]);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().display(),
            "Validation failed: Workspace result contains a path outside its binding");
  Json moved = {{"from", (base_ / "r1/a.txt").string()},
                {"to", (base_ / "r2/b.txt").string()},
                {"resolvedPathNote", "x"}};
  ASSERT_TRUE(map_workspace_result_paths(moved, binding_.roots, binding_.roots[0]));
  EXPECT_EQ(moved,
            (Json{{"from", "a.txt"}, {"fromRootId", "r1"}, {"to", "b.txt"}, {"toRootId", "r2"}}));
}

TEST_F(WorkspaceTask, ReadsAreRecordedAndMapped) {
  bind();
  temp_.write("r1/docs/a.md", "doc");
  auto read = execute({{"action", "read"}, {"path", "docs\\a.md"}});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ((*read)["path"], "docs/a.md");
  EXPECT_EQ((*read)["relativePath"], "docs/a.md");
  EXPECT_EQ((*read)["rootId"], "r1");
  EXPECT_EQ((*read)["version"], encoding::sha256_hex("doc"));
  EXPECT_EQ(read->dump().find(base_.string()), std::string::npos) << read->dump();
  EXPECT_NE(manifest().find(R"("relativePath":"docs/a.md")"), std::string::npos) << manifest();

  auto stat = execute({{"action", "sourceStat"}, {"path", "docs/a.md"}, {"computeHash", true}});
  ASSERT_TRUE(stat) << stat.error().display();
  EXPECT_EQ((*stat)["sha256"], encoding::sha256_hex("doc"));
  EXPECT_EQ(
      error_of(execute({{"action", "sourceReadChunk"}, {"path", "docs/a.md"}, {"chunkIndex", -1}})),
      "Validation failed: Invalid chunkIndex");
  temp_.write("r1/empty.txt", "");
  EXPECT_EQ((*execute({{"action", "sourceStat"}, {"path", "empty.txt"}}))["totalChunks"], 0);
}

TEST_F(WorkspaceTask, RulesAreLoadedOncePerFolder) {
  temp_.write("r1/AGENTS.md", "top");
  temp_.write("r1/src/AGENTS.md", "src rules");
  temp_.write("r1/src/lib/code.c", "c");
  bind();
  auto first = execute({{"action", "rules"}, {"path", "src/lib/code.c"}});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(
      (*first)["instructionSources"],
      Json::parse(R"([{"rootId":"r1","relativePath":"AGENTS.md","scopePath":"","content":"top"},
                            {"rootId":"r1","relativePath":"src/AGENTS.md","scopePath":"src","content":"src rules"}])"));
  fs::remove(base_ / "r1/src/AGENTS.md");
  EXPECT_EQ(execute({{"action", "rules"}, {"path", "src/lib/code.c"}}), first);
}

TEST_F(WorkspaceTask, UploadsCheckTheirLayout) {
  bind();
  auto prep = [&](std::string path, Json bytes, Json size, Json chunks,
                  std::string sha = std::string(64, 'a')) {
    return execute({{"action", "targetPrepare"},
                    {"path", path},
                    {"totalBytes", bytes},
                    {"chunkSize", size},
                    {"totalChunks", chunks},
                    {"sha256", sha}});
  };
  EXPECT_TRUE(prep("big.bin", 10000000, 4194304, 3));
  for (int wrong : {2, 4}) {
    EXPECT_EQ(error_of(prep("big2.bin", 10000000, 4194304, wrong)),
              "Validation failed: totalChunks does not match totalBytes/chunkSize");
  }
  EXPECT_EQ(error_of(prep("x.bin", 10, 0, 1)),
            "Validation failed: Invalid chunkSize (maximum 4 MiB)");
  EXPECT_EQ(error_of(prep("x.bin", 10, 4194305, 1)),
            "Validation failed: Invalid chunkSize (maximum 4 MiB)");
  EXPECT_EQ(error_of(prep("x.bin", 2147483649ull, 4194304, 513)),
            "Validation failed: Invalid totalBytes (maximum 2 GiB)");
  EXPECT_TRUE(prep("max.bin", 2147483648ull, 4194304, 512));
  EXPECT_EQ(error_of(prep("x.bin", 1, 1, 1, "xyz")), "Validation failed: Invalid sha256");
  temp_.write("r1/exists.txt", "e");
  EXPECT_EQ(error_of(prep("exists.txt", 1, 1, 1)), "Validation failed: WORKSPACE_FILE_EXISTS");
  // 32 pending uploads at most.
  for (int i = 2; i < 32; ++i) ASSERT_TRUE(prep("f" + std::to_string(i), 1, 1, 1));
  EXPECT_EQ(error_of(prep("f32", 1, 1, 1)), "Validation failed: Too many workspace uploads");

  // An empty file needs no chunk.
  const auto empty_sha = encoding::sha256_hex("");
  rt_.block_on([](std::shared_ptr<WorkspaceState> s) -> async::Task<void> {
    auto u = co_await s->uploads().lock();
    for (auto it = u->begin(); it != u->end();)
      it = it->second.staged->layout().total_bytes == 1 ? u->erase(it) : std::next(it);
  }(state_));
  auto empty = prep("empty.txt", 0, 1, 0, empty_sha);
  ASSERT_TRUE(empty) << empty.error().display();
  auto done = execute(
      {{"action", "targetCommit"}, {"path", "empty.txt"}, {"transferId", (*empty)["transferId"]}});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(temp_.read("r1/empty.txt"), "");
}

TEST_F(WorkspaceTask, UploadChunksCommitOnceAndNeverReplace) {
  bind();
  const std::string body = "0123456789";
  const auto upper = pelto::encoding::ascii_upper(encoding::sha256_hex(body));
  auto prepared = execute({{"action", "targetPrepare"},
                           {"path", "docs/up.txt"},
                           {"totalBytes", 10},
                           {"chunkSize", 4},
                           {"totalChunks", 3},
                           {"sha256", upper}});
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string id = (*prepared)["transferId"];
  auto send = [&](int index, std::string bytes, std::string path = "docs/up.txt") {
    return execute({{"action", "targetWriteChunk"},
                    {"path", path},
                    {"transferId", id},
                    {"chunkIndex", index},
                    {"chunkBase64", encoding::base64_encode(bytes)}});
  };
  EXPECT_EQ(error_of(send(2, "89x")), "Validation failed: Workspace chunk length mismatch");
  ASSERT_TRUE(send(2, "89"));
  ASSERT_TRUE(send(0, "0123"));
  EXPECT_EQ(error_of(send(1, "4567", "docs/other.txt")),
            "Permission denied: Workspace upload belongs to another context or path");
  auto third = send(0, "0123");
  ASSERT_TRUE(send(1, "4567"));
  EXPECT_EQ((*send(1, "4567"))["receivedChunks"].size(), 3u);
  const Json commit{{"action", "targetCommit"}, {"path", "docs/up.txt"}, {"transferId", id}};

  // Another file took the name since prepare: it is kept, and so are the staged bytes.
  temp_.write("r1/docs/up.txt", "someone else");
  EXPECT_EQ(error_of(execute(commit)), "Validation failed: WORKSPACE_FILE_EXISTS");
  EXPECT_EQ(temp_.read("r1/docs/up.txt"), "someone else");
  fs::remove(base_ / "r1/docs/up.txt");
  auto committed = execute(commit);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(*committed, (Json{{"committed", true},
                              {"path", "docs/up.txt"},
                              {"rootId", "r1"},
                              {"transferId", id},
                              {"version", encoding::sha256_hex(body)}}));
  EXPECT_EQ(temp_.read("r1/docs/up.txt"), body);
  temp_.write("r1/docs/up.txt", "changed later");
  EXPECT_EQ(execute(commit), committed);
  EXPECT_EQ(error_of(send(0, "0123")), "Validation failed: Workspace upload is already committed");
  // The committed upload keeps its result alone: no staged file, no place among the pending.
  EXPECT_EQ(state_->chunks().staged(), 0u);
  EXPECT_TRUE(
      rt_.block_on([](std::shared_ptr<WorkspaceState> s, std::string id) -> async::Task<bool> {
        auto u = co_await s->uploads().lock();
        co_return u->at(id).staged == nullptr;
      }(state_, id)));
  for (const auto& e : fs::directory_iterator(base_ / "r1/docs")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelto-")) << e.path();
  }
  EXPECT_TRUE(fs::is_empty(upload_staging_dir(state_->projects_dir())));
  EXPECT_EQ(approver_->asked.back(), (std::pair<std::string, std::string>{
                                         "fs.write", "Workspace targetCommit: docs/up.txt"}));
}

// While the blocking pool has no room, a chunk, a commit and an abort answer that it is busy
// and leave the upload as it was; the same calls then go through.
TEST_F(WorkspaceTask, AFullBlockingPoolAnswersBusyAndTheUploadWaits) {
  bind();
  auto prepare = [&](const std::string& path, const std::string& body) {
    auto r = execute({{"action", "targetPrepare"},
                      {"path", path},
                      {"totalBytes", body.size()},
                      {"chunkSize", 4},
                      {"totalChunks", (body.size() + 3) / 4},
                      {"sha256", encoding::sha256_hex(body)}});
    EXPECT_TRUE(r) << r.error().display();
    return r ? (*r)["transferId"].get<std::string>() : std::string();
  };
  auto act = [&](const std::string& action, const std::string& path, const std::string& id,
                 Json extra = Json::object()) {
    Json p{{"action", action}, {"path", path}, {"transferId", id}};
    p.update(extra);
    return execute(std::move(p));
  };
  auto chunk = [](int index, const std::string& bytes) {
    return Json{{"chunkIndex", index}, {"chunkBase64", encoding::base64_encode(bytes)}};
  };
  const auto kept = prepare("kept.txt", "abcdef");
  ASSERT_TRUE(act("targetWriteChunk", "kept.txt", kept, chunk(0, "abcd")));
  const auto placed = prepare("placed.txt", "wxyz");
  ASSERT_TRUE(act("targetWriteChunk", "placed.txt", placed, chunk(0, "wxyz")));
  const auto dropped = prepare("dropped.txt", "drop");
  const auto staging = upload_staging_dir(state_->projects_dir());
  const std::string busy = "Execution failed: the blocking pool's general queue is full";
  {
    test::BlockingPoolJam jam;
    for (const auto& refused :
         {act("targetWriteChunk", "kept.txt", kept, chunk(1, "ef")),
          act("targetCommit", "placed.txt", placed), act("targetAbort", "dropped.txt", dropped),
          execute({{"action", "targetPrepare"},
                   {"path", "new.txt"},
                   {"totalBytes", 1},
                   {"chunkSize", 1},
                   {"totalChunks", 1},
                   {"sha256", std::string(64, 'a')}})}) {
      EXPECT_TRUE(error_of(refused).starts_with(busy)) << error_of(refused);
    }
  }
  EXPECT_TRUE(fs::exists(staging / policy::partial_name(dropped)));
  ASSERT_TRUE(act("targetAbort", "dropped.txt", dropped));
  EXPECT_FALSE(fs::exists(staging / policy::partial_name(dropped)));
  EXPECT_EQ(error_of(act("targetAbort", "dropped.txt", dropped)),
            "Validation failed: Unknown workspace transferId");
  ASSERT_TRUE(act("targetCommit", "placed.txt", placed));
  EXPECT_EQ(temp_.read("r1/placed.txt"), "wxyz");
  ASSERT_TRUE(act("targetWriteChunk", "kept.txt", kept, chunk(1, "ef")));
  ASSERT_TRUE(act("targetCommit", "kept.txt", kept));
  EXPECT_EQ(temp_.read("r1/kept.txt"), "abcdef");
  EXPECT_EQ(state_->chunks().staged(), 0u);
  EXPECT_TRUE(fs::is_empty(staging));
}

// The table keeps the results of the last committed uploads only; pending ones all stay.
TEST(WorkspaceUploads, TheOldestCommittedResultsAreForgotten) {
  UploadTable uploads;
  uploads["pending"] = WorkspaceUpload{};
  for (std::size_t i = 0; i <= kMaxCommittedUploads; ++i) {
    const auto id = "c" + std::to_string(i);
    uploads[id] = WorkspaceUpload{};
    record_committed_upload(uploads, id, {{"transferId", id}});
  }
  EXPECT_EQ(uploads.size(), kMaxCommittedUploads + 1);
  EXPECT_FALSE(uploads.contains("c0"));
  EXPECT_EQ(uploads.at("c1").committed, (nlohmann::ordered_json{{"transferId", "c1"}}));
  EXPECT_TRUE(uploads.contains("c" + std::to_string(kMaxCommittedUploads)));
  EXPECT_FALSE(uploads.at("pending").committed);
}

// The staging folder is on the data directory's file system; a root elsewhere gets a copy of
// the staged bytes, checked against their digest.
TEST_F(WorkspaceTask, UploadsCommitIntoARootOnAnotherFileSystem) {
  std::string why;
  auto elsewhere = test::temp_dir_on_other_file_system(base_, why);
  if (!elsewhere) GTEST_SKIP() << why;
  binding_.roots[1].path = fs::canonical(elsewhere->path()).string();
  bind();
  std::string data(2 * 65536 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  auto prepared = execute({{"action", "targetPrepare"},
                           {"rootId", "r2"},
                           {"path", "deep/copy.bin"},
                           {"totalBytes", data.size()},
                           {"chunkSize", 65536},
                           {"totalChunks", 3},
                           {"sha256", encoding::sha256_hex(data)}});
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string id = (*prepared)["transferId"];
  const auto staging = upload_staging_dir(state_->projects_dir());
  const auto staged = staging / policy::partial_name(id);
  struct stat st{};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(execute({{"action", "targetWriteChunk"},
                         {"rootId", "r2"},
                         {"path", "deep/copy.bin"},
                         {"transferId", id},
                         {"chunkIndex", i},
                         {"chunkBase64", encoding::base64_encode(data.substr(i * 65536, 65536))}}));
  }
  auto committed = execute({{"action", "targetCommit"},
                            {"rootId", "r2"},
                            {"path", "deep/copy.bin"},
                            {"transferId", id}});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(elsewhere->read("deep/copy.bin"), data);
  EXPECT_FALSE(fs::exists(staged));
  for (const auto& e : fs::directory_iterator(elsewhere->path() / "deep")) {
    EXPECT_EQ(e.path().filename(), "copy.bin");
  }
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
