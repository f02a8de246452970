#include "node_runtime/domains/workspace/workspace_rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::workspace {
namespace {

namespace fs = std::filesystem;

const ProjectScope kScope{"t1", "u1", "p1", "n1"};

class WorkspaceRules : public test::TempDirTest {
 protected:
  ProjectRoot root(const std::string& name, std::uint64_t order = 0) {
    fs::create_directories(temp_path() / name);
    return {name, name, fs::canonical(temp_path() / name).string(), order};
  }
  fs::path manifest_dir() const { return temp_path() / "project-workspaces"; }
  std::string manifest_text() const {
    return temp_.read("project-workspaces/" + *project_scope_key(kScope) + ".sources.json");
  }
};

TEST_F(WorkspaceRules, OverrideHidesTheRulesFileAndSizesAreBounded) {
  const auto a = root("a");
  temp_.write("a/AGENTS.md", "plain");
  temp_.write("a/AGENTS.override.md", "override");
  auto found = load_workspace_rules(a, "");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (InstructionSource{"a", "AGENTS.override.md", "", "override"}));
  temp_.write("a/sub/AGENTS.md", "sub rules");
  EXPECT_EQ(**load_workspace_rules(a, "sub"),
            (InstructionSource{"a", "sub/AGENTS.md", "sub", "sub rules"}));
  EXPECT_FALSE(*load_workspace_rules(a, "missing"));

  const std::string per_file =
      "Validation failed: WORKSPACE_RULES_TOO_LARGE: instruction files must fit within 32 KiB";
  const auto b = root("b");
  temp_.write("b/AGENTS.md", std::string(32768, 'x'));
  EXPECT_TRUE(*load_workspace_rules(b, ""));
  temp_.write("b/AGENTS.md", std::string(32769, 'x'));
  EXPECT_EQ(load_workspace_rules(b, "").error().display(), per_file);

  const auto c = root("c");
  fs::create_directories(temp_path() / "c/AGENTS.md");
  EXPECT_EQ(load_workspace_rules(c, "").error().display(), per_file);

  const auto d = root("d");
  temp_.write("d/AGENTS.md", "\xff\xfe not text");
  EXPECT_EQ(load_workspace_rules(d, "").error().kind(), NodeError::Kind::Io);

  const auto e = root("e", 1);
  const auto f = root("f", 2);
  temp_.write("e/AGENTS.md", std::string(20000, 'e'));
  temp_.write("f/AGENTS.md", std::string(20000, 'f'));
  EXPECT_EQ(collect_root_rules({e}).value().size(), 1u);
  EXPECT_EQ(collect_root_rules({e, f}).error().display(),
            "Validation failed: WORKSPACE_RULES_TOO_LARGE: combined instructions exceed 32 KiB");
}

TEST_F(WorkspaceRules, ManifestRecordsEachFileOnceInThePeersForm) {
  const auto a = root("a");
  temp_.write("a/src/main.c", "int main;");
  temp_.write("a/\xc3\xbc.md", "u");
  ASSERT_TRUE(record_loaded_source(manifest_dir(), kScope, a, "./src//main.c"));
  ASSERT_TRUE(record_loaded_source(manifest_dir(), kScope, a, "src/main.c"));
  ASSERT_TRUE(record_loaded_source(manifest_dir(), kScope, a, "\xc3\xbc.md"));
  // json.dumps(entries, separators=(',', ':'), ensure_ascii=False)
  EXPECT_EQ(manifest_text(), "[{\"rootId\":\"a\",\"rootPath\":\"" + a.path +
                                 "\",\"relativePath\":\"src/main.c\"},{\"rootId\":\"a\","
                                 "\"rootPath\":\"" +
                                 a.path + "\",\"relativePath\":\"\xc3\xbc.md\"}]");
  struct stat st{};
  ASSERT_EQ(::stat((manifest_dir() / (*project_scope_key(kScope) + ".sources.json")).c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(manifest_dir()), fs::directory_iterator()), 1);

  // A file over 512 MiB is not recorded.
  {
    const auto big = temp_path() / "a/big.bin";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (513ll << 20)), 0);
    ::close(fd);
  }
  const auto before = manifest_text();
  ASSERT_TRUE(record_loaded_source(manifest_dir(), kScope, a, "big.bin"));
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(read_source_manifest(manifest_dir(), kScope)->size(), 2u);
}

TEST_F(WorkspaceRules, ManifestKeepsTheNewest4096) {
  const auto a = root("a");
  std::vector<LoadedSource> full;
  for (int i = 0; i < 4096; ++i) full.push_back({"a", a.path, "f" + std::to_string(i)});
  temp_.write("project-workspaces/" + *project_scope_key(kScope) + ".sources.json",
              source_manifest_json(full));
  temp_.write("a/new.txt", "n");
  ASSERT_TRUE(record_loaded_source(manifest_dir(), kScope, a, "new.txt"));
  auto list = read_source_manifest(manifest_dir(), kScope);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4096u);
  EXPECT_EQ(list->front().relative_path, "f1");
  EXPECT_EQ(list->back().relative_path, "new.txt");

  full.push_back({"a", a.path, "one too many"});
  temp_.write("project-workspaces/" + *project_scope_key(kScope) + ".sources.json",
              source_manifest_json(full));
  EXPECT_EQ(read_source_manifest(manifest_dir(), kScope).error().display(),
            "Validation failed: Workspace source manifest exceeds the file limit");
}

TEST_F(WorkspaceRules, UnreadableManifests) {
  EXPECT_TRUE(read_source_manifest(manifest_dir(), kScope)->empty());
  for (std::string text :
       {"", "null", "{}", R"([{"rootId":"a","rootPath":"/a","relativePath":"x","extra":"y"}])",
        R"([{"rootId":"a","rootPath":"/a"}])"}) {
    SCOPED_TRACE(text);
    temp_.write("project-workspaces/" + *project_scope_key(kScope) + ".sources.json", text);
    auto r = read_source_manifest(manifest_dir(), kScope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), NodeError::Kind::Serialization);
  }
  temp_.write("project-workspaces/" + *project_scope_key(kScope) + ".sources.json",
              R"([["a","/a","x"]])");
  EXPECT_EQ(*read_source_manifest(manifest_dir(), kScope),
            (std::vector<LoadedSource>{{"a", "/a", "x"}}));
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
