#include "node_runtime/domains/filesystem/source_resolver.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include "node_runtime/domains/filesystem/fs_read_write.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;
using Kind = NodeError::Kind;

class ResolverTest : public FsTreeTest {};

// Entry names in the order the operating system returns them, as the resolver scans.
std::vector<std::string> scan_order(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST_F(ResolverTest, NameKeyIgnoresSpacingCaseAndComposition) {
  EXPECT_EQ(name_key("My\u202FFile\u3000.TXT"), "myfile.txt");
  EXPECT_EQ(name_key("cafe\u0301"), name_key("caf\u00e9"));
  EXPECT_EQ(name_key("\u0130"), "i\u0307");  // full mapping, not the simple one
}

TEST_F(ResolverTest, MatchesAndMisses) {
  const fs::path dir = root_ / "docs";
  write_file(dir / "report\u202Ffinal.txt", "a");
  write_file(dir / "report.pdf", "b");
  write_file(dir / "caf\u00e9.txt", "c");
  write_file(dir / "myfile.txt", "d");
  write_file(dir / "My File.txt", "e");
  fs::create_symlink(dir / "report.pdf", dir / "link.pdf");

  struct Case {
    std::string requested;
    std::optional<std::string> resolved;  // nullopt: an error
    std::string text;                     // note or error message
  };
  const std::string D = dir.native();
  std::string ambiguous_names;
  for (const auto& n : scan_order(dir)) {
    if (n == "myfile.txt" || n == "My File.txt")
      ambiguous_names += (ambiguous_names.empty() ? "" : ", ") + n;
  }
  const std::vector<Case> cases = {
      {"link.pdf", "link.pdf", ""},
      {"report final.txt", "report\u202Ffinal.txt",
       "agent provided 'report final.txt', resolved to 'report\u202Ffinal.txt' "
       "(whitespace-tolerant match)"},
      {"Report.PDF", "report.pdf",
       "agent provided 'Report.PDF', resolved to 'report.pdf' (whitespace-tolerant match)"},
      {"cafe\u0301.txt", "caf\u00e9.txt",
       "agent provided 'cafe\u0301.txt', resolved to 'caf\u00e9.txt' (whitespace-tolerant match)"},
      {"my file.txt", std::nullopt,
       "Source name is ambiguous after whitespace normalization. Candidates: [" + ambiguous_names +
           "]. Provide the exact on-disk name. Original input: " + D + "/my file.txt"},
      {"report.pdq", std::nullopt,
       "Source not found: " + D +
           "/report.pdq\nDid you mean one of:\n  - report.pdf\n  - link.pdf\n  - "
           "report\u202Ffinal.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto r = resolve_source_path(dir / c.requested, roots(), Admit::Read);
    if (c.resolved) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->path, dir / *c.resolved);
      EXPECT_EQ(r->note.value_or(""), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::ValidationFailed);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST_F(ResolverTest, SuggestionsKeepTheThreeClosestSortedByDistanceThenName) {
  const fs::path dir = root_ / "s";
  for (const char* n : {"zzzzzzzz.txt", "alphb.txt", "alpxx.txt", "alpha.txt", "qqqqqqqq.txt"})
    write_file(dir / n, "");
  auto r = resolve_source_path(dir / "alphc.txt", roots(), Admit::Read);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Source not found: " + (dir / "alphc.txt").native() +
                "\nDid you mean one of:\n  - alpha.txt\n  - alphb.txt\n  - alpxx.txt");
  fs::create_directories(root_ / "empty");
  auto empty = resolve_source_path(root_ / "empty" / "nothing-here", roots(), Admit::Read);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "Source not found: " + (root_ / "empty" / "nothing-here").native());
}

TEST_F(ResolverTest, MissingParent) {
  auto r = resolve_source_path(root_ / "no-dir" / "x.txt", roots(), Admit::Read);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ValidationFailed);
  EXPECT_EQ(r.error().message(), "Source not found and its parent directory also does not exist: " +
                                     (root_ / "no-dir/x.txt").native());
}

TEST_F(ResolverTest, ScanStopsAfterFiveThousandEntries) {
  const fs::path dir = root_ / "big";
  fs::create_directories(dir);
  for (int i = 0; i < 6000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry%05d.txt", i);
    write_file(dir / name, "");
  }
  const auto order = scan_order(dir);
  ASSERT_EQ(order.size(), 6000u);
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto early = resolve_source_path(dir / upper(order[10]), roots(), Admit::Read);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->path, dir / order[10]);
  auto late = resolve_source_path(dir / upper(order[5500]), roots(), Admit::Read);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with(
      "Source not found: " + (dir / upper(order[5500])).native() + "\n"))
      << late.error().message();
}

TEST_F(ResolverTest, ChosenPathIsCheckedAgainstThePolicy) {
  write_file(root_ / ".env", "SECRET=1");
  write_file(outside_ / "secret.txt", "outside");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link");
  write_file(root_ / "Plain.txt", "plain");

  auto state = policy();
  auto env = run_operation("fs.read", state, {{"path", (root_ / ".ENV").native()}});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), Kind::PermissionDenied);
  EXPECT_EQ(env.error().message(),
            "Access to sensitive path blocked: " + (root_ / ".env").native());

  auto link = run_operation("fs.read", state, {{"path", (root_ / "LINK").native()}});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), Kind::PermissionDenied);
  EXPECT_EQ(link.error().message(), "Read access denied outside allowed directories (" +
                                        root_.native() + "): " + (root_ / "link").native());

  auto plain = run_operation("fs.read", state, {{"path", (root_ / "plain.txt").native()}});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)["content"], "plain");
  EXPECT_EQ((*plain)["path"], (root_ / "Plain.txt").native());
  EXPECT_EQ((*plain)["resolvedPathNote"],
            "agent provided 'plain.txt', resolved to 'Plain.txt' (whitespace-tolerant match)");
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
