#include "xlsx_engine/parts/number_formats.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/peers.hpp"

namespace xlsx_engine {
namespace {

std::optional<std::string> code(std::uint32_t id, std::string_view locale = "zh") {
  return builtin_number_format(id, locale, std::nullopt);
}

const std::vector<std::string> kLocales = {"zh", "ja", "ko", "en", "de", "", "en-US"};

bool is_locale_id(std::uint32_t id) { return (id >= 27 && id <= 36) || (id >= 50 && id <= 58); }

TEST(NumberFormats, GapsAndAliasesInEveryLocale) {
  const std::map<std::uint32_t, std::uint32_t> aliases = {
      {59, 1},  {60, 2},  {61, 3},  {62, 4},  {67, 9},  {68, 10}, {69, 12},
      {70, 13}, {72, 15}, {73, 16}, {74, 17}, {78, 45}, {79, 46}, {80, 47}};
  for (const auto& locale : kLocales) {
    for (std::uint32_t id = 0; id <= 82; ++id) {
      const bool gap = (id >= 23 && id <= 26) || (id >= 63 && id <= 66) || id == 82;
      EXPECT_EQ(code(id, locale).has_value(), !gap) << id << " " << locale;
      if (auto alias = aliases.find(id); alias != aliases.end()) {
        EXPECT_EQ(code(id, locale), code(alias->second, locale)) << id;
      }
      // Only the date and time ids depend on the locale.
      if (!is_locale_id(id)) {
        EXPECT_EQ(code(id, locale), code(id, "zh")) << id << " " << locale;
      }
    }
  }
  EXPECT_EQ(code(83), std::nullopt);
  EXPECT_EQ(code(UINT32_MAX), std::nullopt);
  EXPECT_EQ(code(71), "d/m/yyyy");
  EXPECT_EQ(code(75), "h:mm");
  EXPECT_EQ(code(76), "h:mm:ss");
  EXPECT_EQ(code(77), "d/m/yyyy h:mm");
  EXPECT_EQ(code(81), "d/m/yy");
}

TEST(NumberFormats, LocaleColumns) {
  struct Row {
    std::uint32_t id;
    std::string zh, ja, ko, en, de, empty, en_us;
  };
  const std::vector<Row> rows = {
      {27, R"(yyyy"年"m"月")", "yyyy/m/d", R"(yyyy"年" mm"月" dd"日")", "m/d/yyyy", "d.m.yyyy",
       "d/m/yyyy", "m/d/yyyy"},
      {28, R"(m"月"d"日")", R"(yyyy"年"m"月"d"日")", "mm-dd", "m/d/yyyy", "d.m.yyyy", "d/m/yyyy",
       "m/d/yyyy"},
      {30, "m-d-yy", "m/d/yy", "mm-dd-yy", "m/d/yyyy", "d.m.yyyy", "d/m/yyyy", "m/d/yyyy"},
      {31, R"(yyyy"年"m"月"d"日")", R"(yyyy"年"m"月"d"日")", R"(yyyy"년" mm"월" dd"일")",
       "yyyy/m/d", "yyyy/m/d", "yyyy/m/d", "yyyy/m/d"},
      {32, R"(h"时"mm"分")", R"(h"時"mm"分")", R"(h"시" mm"분")", "m/d/yyyy", "d.m.yyyy",
       "d/m/yyyy", "m/d/yyyy"},
      {33, R"(h"时"mm"分"ss"秒")", R"(h"時"mm"分"ss"秒")", R"(h"시" mm"분" ss"초")", "m/d/yyyy",
       "d.m.yyyy", "d/m/yyyy", "m/d/yyyy"},
      {34, R"(h"时"mm"分")", R"(yyyy"年"m"月")", "yyyy-mm-dd", "m/d/yyyy", "d.m.yyyy", "d/m/yyyy",
       "m/d/yyyy"},
      {35, R"(h"时"mm"分"ss"秒")", R"(m"月"d"日")", "yyyy-mm-dd", "m/d/yyyy", "d.m.yyyy",
       "d/m/yyyy", "m/d/yyyy"},
      {36, R"(yyyy"年"m"月")", "yyyy/m/d", R"(yyyy"年" mm"月" dd"日")", "m/d/yyyy", "d.m.yyyy",
       "d/m/yyyy", "m/d/yyyy"},
      {52, R"(yyyy"年"m"月")", R"(yyyy"年"m"月")", "yyyy-mm-dd", "m/d/yyyy", "d.m.yyyy", "d/m/yyyy",
       "m/d/yyyy"},
      {55, "yyyy/m/d", "yyyy/m/d", "yyyy/m/d", "m/d/yyyy", "d.m.yyyy", "d/m/yyyy", "m/d/yyyy"},
      {58, R"(m"月"d"日")", R"(yyyy"年"m"月"d"日")", "mm-dd", "m/d/yyyy", "d.m.yyyy", "d/m/yyyy",
       "m/d/yyyy"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(code(row.id, "zh"), row.zh) << row.id;
    EXPECT_EQ(code(row.id, "ja"), row.ja) << row.id;
    EXPECT_EQ(code(row.id, "ko"), row.ko) << row.id;
    EXPECT_EQ(code(row.id, "en"), row.en) << row.id;
    EXPECT_EQ(code(row.id, "de"), row.de) << row.id;
    EXPECT_EQ(code(row.id, ""), row.empty) << row.id;
    EXPECT_EQ(code(row.id, "en-US"), row.en_us) << row.id;
  }
  // Ids that share a row share every column.
  for (const auto& locale : kLocales) {
    EXPECT_EQ(code(28, locale), code(29, locale));
    EXPECT_EQ(code(27, locale), code(50, locale));
    EXPECT_EQ(code(55, locale), code(56, locale));
  }
}

TEST(NumberFormats, RegionTagsMatchOnTheirLanguage) {
  EXPECT_EQ(code(27, "ja-JP"), code(27, "ja"));
  EXPECT_EQ(code(27, "JA"), code(27, "ja"));
  EXPECT_EQ(code(30, "de-DE"), "d.m.yyyy");
  EXPECT_EQ(code(30, "ko_KR"), "mm-dd-yy");
  EXPECT_EQ(code(30, "zh-TW"), "m-d-yy");
  EXPECT_EQ(code(30, "zh-Hant"), "m-d-yy");
  EXPECT_EQ(code(30, "nl"), "d-m-yyyy");
  EXPECT_EQ(code(30, "ru"), "d.m.yyyy");
  EXPECT_EQ(code(30, "pl-PL"), "d.m.yyyy");
  EXPECT_EQ(code(30, "fr"), "d/m/yyyy");
  EXPECT_EQ(code(30, "e"), "d/m/yyyy");
  EXPECT_EQ(code(30, "fil"), "d/m/yyyy");
  EXPECT_EQ(code(31, "fil"), "yyyy/m/d");
}

TEST(NumberFormats, ShortDateFormat) {
  const std::optional<std::string> iso = "yyyy-mm-dd";
  EXPECT_EQ(builtin_number_format(14, "zh", iso), "yyyy-mm-dd");
  EXPECT_EQ(builtin_number_format(55, "ja", iso), "yyyy-mm-dd");
  EXPECT_EQ(builtin_number_format(56, "ja", iso), "yyyy-mm-dd");
  EXPECT_EQ(builtin_number_format(22, "zh", iso), "yyyy-mm-dd hh:mm");
  EXPECT_EQ(builtin_number_format(15, "zh", iso), "d-mmm-yy");
  EXPECT_EQ(builtin_number_format(14, "zh", std::nullopt), "m/d/yyyy");
  EXPECT_EQ(builtin_number_format(22, "zh", std::nullopt), "m/d/yy hh:mm");
}

// openpyxl's BUILTIN_FORMATS is an independent copy of the published table.
// The ids listed here differ on purpose: the engine gives the codes the
// pages show (four-digit years, two-digit hours, "#,##0 ;" spacing) and
// fixes two slips of the published table that openpyxl repeats (44 lacks
// its section separators, 47 lacks the colon).
TEST(NumberFormats, MatchOpenpyxlBuiltinFormats) {
  const char* python = "/usr/bin/python3";
  PELTO_REQUIRE_PEER(std::filesystem::exists(python), "python3");
  FILE* pipe = popen(
      "/usr/bin/python3 -c 'import json; from openpyxl.styles.numbers import BUILTIN_FORMATS as B; "
      "print(json.dumps({str(k): v for k, v in B.items()}))' 2>/dev/null",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  PELTO_REQUIRE_PEER(pclose(pipe) == 0 && !out.empty(), "openpyxl");
  const auto table = nlohmann::json::parse(out);
  // Each deliberate difference as the edit it makes to openpyxl's code, every
  // occurrence replaced.
  const std::map<std::uint32_t, std::pair<std::string_view, std::string_view>> deliberate = {
      {14, {"mm-dd-yy", "m/d/yyyy"}},
      {20, {"h:", "hh:"}},
      {21, {"h:", "hh:"}},
      {22, {" h:", " hh:"}},
      {37, {"_);", " ;"}},
      {38, {"_);", " ;"}},
      {39, {"_);", ";"}},
      {40, {"_);", ";"}},
      {44, {")_(", ");_("}},
      {47, {"mmss", "mm:ss"}},
  };
  std::size_t compared = 0;
  for (std::uint32_t id = 0; id <= 49; ++id) {
    const auto key = std::to_string(id);
    if (!table.contains(key)) {
      // openpyxl leaves out the East Asian and reserved ids.
      EXPECT_TRUE(id >= 23 && id <= 36) << id;
      continue;
    }
    ++compared;
    std::string theirs = table[key].get<std::string>();
    if (auto d = deliberate.find(id); d != deliberate.end()) {
      const auto [from, to] = d->second;
      ASSERT_NE(theirs.find(from), std::string::npos)
          << id << ": the difference is gone; drop it from the list";
      for (auto at = theirs.find(from); at != std::string::npos; at = theirs.find(from, at)) {
        theirs.replace(at, from.size(), to);
        at += to.size();
      }
    }
    EXPECT_EQ(code(id), theirs) << id;
  }
  EXPECT_EQ(compared, 36u);
}

}  // namespace
}  // namespace xlsx_engine
