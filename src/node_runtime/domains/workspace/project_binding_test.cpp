#include "node_runtime/domains/workspace/project_binding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace pelto::node_runtime::workspace {
namespace {

namespace fs = std::filesystem;

const ProjectScope kPlain{"t1", "u1", "p1", "n1"};
const ProjectScope kEscaped{"te\"n\\ant", " u ", "proj\xc3\xa9t", "\xe8\x8a\x82\xe7\x82\xb9"};

ProjectBinding full_binding() {
  return {kEscaped,
          3,
          {{"r1", "Main", "/tmp/a \"b\"", 0}, {"r2", "\xc3\x9c", "/x", 1}},
          OutputLocation{"r1", "out/dir"}};
}

TEST(ProjectBinding, ScopeKeyIsTheDigestOfTheCompactScope) {
  // Golden values: sha256(json.dumps(scope, separators=(',', ':'), ensure_ascii=False)).
  EXPECT_EQ(project_scope_key(kPlain),
            "0714b7eaab0bf4a1878e1408a4a7a2efa78cbd07bbe9b8688b73fe7fe93d88b1");
  EXPECT_EQ(project_scope_key(kEscaped),
            "81fda3ba1f84eb4a7a8eed005816add7f6fda8f4fb93a29c4a41318b2caf7857");
}

TEST(ProjectBinding, IdentifierCheck) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::string(2048, 'a'), true},
      {std::string(2049, 'a'), false},
      {"", false},
      {"   ", false},
      {"\xe3\x80\x80", false},  // an ideographic space alone
      {"a\tb", false},
      {"a\xc2\x85"
       "b",
       false},  // U+0085
      {"a\x7f", false},
      {" id ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16));
    auto r = check_workspace_identifier(c.text);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().display(), "Validation failed: Invalid workspace identifier");
    }
  }
  // Outer spaces are part of the identity.
  auto spaced = kPlain;
  spaced.project_id = " p1 ";
  EXPECT_NE(project_scope_key(spaced), project_scope_key(kPlain));
  auto tabbed = kPlain;
  tabbed.node_id = "n\t1";
  EXPECT_FALSE(project_scope_key(tabbed));
}

class BindingStore : public test::TempDirTest {
 protected:
  fs::path dir() const { return temp_path() / "project-workspaces"; }
  fs::path file_of(const ProjectScope& scope) const {
    return dir() / (*project_scope_key(scope) + ".json");
  }
};

TEST_F(BindingStore, StoresThePrettyFormPrivatelyAndLoadsItBack) {
  const auto binding = full_binding();
  ASSERT_TRUE(store_project_binding(dir(), *project_scope_key(kEscaped), binding));
  // json.dumps(binding, indent=2, ensure_ascii=False)
  EXPECT_EQ(
      temp_.read("project-workspaces/" + *project_scope_key(kEscaped) + ".json"),
      "{\n  \"scope\": {\n    \"tenantId\": \"te\\\"n\\\\ant\",\n    \"userId\": \" u \",\n   "
      " \"projectId\": \"proj\xc3\xa9t\",\n    \"nodeId\": \"\xe8\x8a\x82\xe7\x82\xb9\"\n  },\n "
      " \"revision\": 3,\n  \"roots\": [\n    {\n      \"rootId\": \"r1\",\n      \"name\": "
      "\"Main\",\n      \"path\": \"/tmp/a \\\"b\\\"\",\n      \"order\": 0\n    },\n    {\n  "
      "    \"rootId\": \"r2\",\n      \"name\": \"\xc3\x9c\",\n      \"path\": \"/x\",\n      "
      "\"order\": 1\n    }\n  ],\n  \"outputLocation\": {\n    \"rootId\": \"r1\",\n    "
      "\"relativePath\": \"out/dir\"\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file_of(kEscaped).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 1u);

  auto loaded = load_project_binding(dir(), kEscaped);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(project_binding_eq(**loaded, binding));

  const ProjectBinding empty{kPlain, 1, {}, std::nullopt};
  ASSERT_TRUE(store_project_binding(dir(), *project_scope_key(kPlain), empty));
  EXPECT_EQ(
      temp_.read("project-workspaces/" + *project_scope_key(kPlain) + ".json"),
      "{\n  \"scope\": {\n    \"tenantId\": \"t1\",\n    \"userId\": \"u1\",\n    "
      "\"projectId\": \"p1\",\n    \"nodeId\": \"n1\"\n  },\n  \"revision\": 1,\n  \"roots\": "
      "[],\n  \"outputLocation\": null\n}");
  EXPECT_EQ(pelto::json::dump(binding_json(empty)),
            R"({"scope":{"tenantId":"t1","userId":"u1","projectId":"p1","nodeId":"n1"},)"
            R"("revision":1,"roots":[],"outputLocation":null})");
}

TEST_F(BindingStore, LoadRefusesWhatIsNoBindingOfThisProject) {
  auto none = load_project_binding(dir(), kPlain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (std::string text : {"", "[]", "{}"}) {
    SCOPED_TRACE(text);
    temp_.write("project-workspaces/" + *project_scope_key(kPlain) + ".json", text);
    auto r = load_project_binding(dir(), kPlain);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Serialization error: ")) << r.error().display();
  }
  // Another project's file copied under this project's key.
  ASSERT_TRUE(store_project_binding(dir(), *project_scope_key(kPlain), full_binding()));
  auto r = load_project_binding(dir(), kPlain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation failed: Workspace binding identity mismatch");
}

TEST_F(BindingStore, FailedStoreLeavesTheOldFile) {
  const auto key = *project_scope_key(kPlain);
  ASSERT_TRUE(store_project_binding(dir(), key, {kPlain, 1, {}, std::nullopt}));
  const auto before = temp_.read("project-workspaces/" + key + ".json");
  fs::permissions(temp_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto d = dir();
  const int status = test::run_unprivileged([&] {
    auto r = store_project_binding(d, key, {kPlain, 2, {}, std::nullopt});
    if (r) return 1;
    return r.error().kind() == NodeError::Kind::Io ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(temp_.read("project-workspaces/" + key + ".json"), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ProjectBinding, EqualityAndOutputNormalising) {
  auto a = full_binding();
  auto b = a;
  EXPECT_TRUE(project_binding_eq(a, b));
  b.roots[1].order = 5;
  EXPECT_FALSE(project_binding_eq(a, b));
  a.output_location.reset();
  b = a;
  EXPECT_TRUE(project_binding_eq(a, b));
  b.revision = 4;
  EXPECT_FALSE(project_binding_eq(a, b));
  EXPECT_EQ(normalize_output_location(OutputLocation{"r", "a\\b\\c.txt"})->relative_path,
            "a/b/c.txt");
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
