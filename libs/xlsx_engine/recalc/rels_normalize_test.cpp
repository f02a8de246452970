#include "xlsx_engine/recalc/rels_normalize.hpp"

#include <gtest/gtest.h>

#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/recalc/test_books.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_recalc;

std::string rel(const std::string& id, const std::string& target, const std::string& extra = "") {
  return "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"" + extra + "/>";
}
std::string rels(const std::string& body) {
  return std::string("<Relationships xmlns=\"") + kRels + "\">" + body + "</Relationships>";
}

class RelsNormalizeTest : public ::testing::Test {
 protected:
  // The book of one sheet (A1 = 2, B1 = A1*3) with its package parts replaced or added.
  std::string write(const testing_package::Entries& overrides) {
    auto entries = book_entries({{"Sheet1", num("A1", "2") + fml("B1", "A1*3", "6")}});
    for (const auto& [name, text] : overrides) {
      bool replaced = false;
      for (auto& e : entries) {
        if (e.first == name) {
          e.second = text;
          replaced = true;
        }
      }
      if (!replaced) entries.emplace_back(name, text);
    }
    return testing_package::write_package(dir_, "book" + std::to_string(++count_) + ".xlsx",
                                          entries)
        .string();
  }
  // The relationship part's text in the rewritten copy, or "" when no copy was needed.
  std::string rewritten(const std::string& path, const std::string& part) {
    auto archive = Archive::open(path);
    EXPECT_TRUE(archive);
    auto bytes = rewrite_package_rels(*archive);
    EXPECT_TRUE(bytes) << bytes.error().message;
    if (!bytes || !*bytes) return "";
    copy_ = std::move(**bytes);
    auto copy = Archive::open_memory(copy_);
    EXPECT_TRUE(copy);
    auto text = read_entry_to_string(*copy, part);
    return text && *text ? **text : "(missing)";
  }
  double b1(const std::string& path) {
    auto model = normalize_package_rels(path);
    EXPECT_TRUE(model) << model.error().message;
    if (!model) return -1;
    model->workbook.recalculate();
    return model->workbook.value(0, 0, 1).number();
  }

  pelto::test::TempDir dir_;
  int count_ = 0;
  std::string copy_;
};

TEST_F(RelsNormalizeTest, AbsoluteTargetsBecomeRelativeInACopy) {
  const auto path = write(
      {{"_rels/.rels", rels(rel("rId1", "/xl/workbook.xml"))},
       {"xl/_rels/workbook.xml.rels",
        rels(rel("rId1", " /xl/worksheets/sheet1.xml") + rel("rId9", "//host/x.xlsx") +
             rel("rId8", "/Data/b.xlsx", " TargetMode=\"EXTERNAL\"") +
             rel("rId7", "https://example.com/a?b=1&amp;c=&quot;", " TargetMode=\"External\""))},
       {"xl/drawings/_rels/drawing1.xml.rels", rels(rel("rId1", "/xl/media/image1.png#frag"))},
       {"xl/media/image1.png", "png"},
       {"xl/drawings/drawing1.xml", "<wsDr/>"}});
  EXPECT_EQ(rewritten(path, "_rels/.rels"), rels(rel("rId1", "xl/workbook.xml")));
  EXPECT_EQ(
      rewritten(path, "xl/_rels/workbook.xml.rels"),
      rels(rel("rId1", "worksheets/sheet1.xml") + rel("rId9", "//host/x.xlsx") +
           rel("rId8", "/Data/b.xlsx", " TargetMode=\"EXTERNAL\"") +
           rel("rId7", "https://example.com/a?b=1&amp;c=&quot;", " TargetMode=\"External\"")));
  EXPECT_EQ(rewritten(path, "xl/drawings/_rels/drawing1.xml.rels"),
            rels(rel("rId1", "../media/image1.png#frag")));
  EXPECT_EQ(b1(path), 6);

  // A part written with a prefix keeps its content and stays well-formed.
  const auto prefixed = write(
      {{"_rels/.rels", std::string("<p:Relationships xmlns:p=\"") + kRels +
                           "\"><p:Relationship Id=\"rId1\" Type=\"t\" Target=\"/xl/workbook.xml\"/>"
                           "</p:Relationships>"}});
  EXPECT_EQ(rewritten(prefixed, "_rels/.rels"), rels(rel("rId1", "xl/workbook.xml")));
  EXPECT_EQ(b1(prefixed), 6);
}

TEST_F(RelsNormalizeTest, PackagesWithoutAbsoluteTargetsLoadAsTheyAre) {
  const auto plain = write({{"xl/drawings/_rels/drawing1.xml.rels", "<Relationships"}});
  EXPECT_EQ(rewritten(plain, "_rels/.rels"), "");
  EXPECT_EQ(b1(plain), 6);
}

TEST_F(RelsNormalizeTest, FailuresCarryTheirMessages) {
  struct Case {
    testing_package::Entries parts;
    std::string message;
  } cases[] = {
      {{{"_rels/.rels", rels(rel("rId1", "/xl/nothing.xml"))}},
       "workbook relationship target not found: package root -> xl/nothing.xml (resolved from "
       "/xl/nothing.xml)"},
      {{{"xl/_rels/workbook.xml.rels", rels(rel("rId1", "/../../etc/passwd"))}},
       "xl/workbook.xml relationship target /../../etc/passwd could not be resolved: OOXML "
       "relationship escapes the package."},
      {{{"_rels/.rels", rels(rel("rId1", "/xl/workbook.xml"))},
        {"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships><oops"}},
       "Invalid XML in xl/worksheets/_rels/sheet1.xml.rels: "},
      {{{"xl/_rels/workbook.xml.rels", "\xff\xfe"}},
       "xl/_rels/workbook.xml.rels is not valid UTF-8."},
      {{{"xl/workbook.xml", "<workbook"}}, "Formula engine import failed: "},
  };
  for (const auto& c : cases) {
    auto model = normalize_package_rels(write(c.parts));
    ASSERT_FALSE(model) << c.message;
    EXPECT_EQ(model.error().kind, EngineError::Kind::Workbook);
    EXPECT_TRUE(model.error().message.starts_with(c.message)) << model.error().message;
  }
  auto missing = normalize_package_rels((dir_ / "none.xlsx").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Io);
  auto bad_path = normalize_package_rels(write({}) + "\xff");
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(is_absolute_target(" /a"));
  EXPECT_FALSE(is_absolute_target("//a"));
  EXPECT_FALSE(is_absolute_target("a/b"));
}

}  // namespace
}  // namespace xlsx_engine
