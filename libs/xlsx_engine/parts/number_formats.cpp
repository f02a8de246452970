#include "xlsx_engine/parts/number_formats.hpp"

#include <array>

#include "common/encoding/ascii.hpp"

namespace xlsx_engine {

namespace {

struct BuiltinCode {
  std::uint32_t id;
  std::string_view code;
};

constexpr std::array<BuiltinCode, 57> kBuiltinCodes = {{
    {0, "General"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {5, R"("$"#,##0_);("$"#,##0))"},
    {6, R"("$"#,##0_);[Red]("$"#,##0))"},
    {7, R"("$"#,##0.00_);("$"#,##0.00))"},
    {8, R"("$"#,##0.00_);[Red]("$"#,##0.00))"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, R"(# ??/??)"},
    {14, "m/d/yyyy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "hh:mm"},
    {21, "hh:mm:ss"},
    {22, "m/d/yy hh:mm"},
    {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[Red](#,##0)"},
    {39, "#,##0.00;(#,##0.00)"},
    {40, "#,##0.00;[Red](#,##0.00)"},
    {41, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))"},
    {42, R"(_("$"* #,##0_);_("$"* \(#,##0\);_("$"* "-"_);_(@_))"},
    {43, R"(_(* #,##0.00_);_(* \(#,##0.00\);_(* "-"??_);_(@_))"},
    {44, R"(_("$"* #,##0.00_);_("$"* \(#,##0.00\);_("$"* "-"??_);_(@_))"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mm:ss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
    {59, "0"},
    {60, "0.00"},
    {61, "#,##0"},
    {62, "#,##0.00"},
    {67, "0%"},
    {68, "0.00%"},
    {69, "# ?/?"},
    {70, R"(# ??/??)"},
    {71, "d/m/yyyy"},
    {72, "d-mmm-yy"},
    {73, "d-mmm"},
    {74, "mmm-yy"},
    {75, "h:mm"},
    {76, "h:mm:ss"},
    {77, "d/m/yyyy h:mm"},
    {78, "mm:ss"},
    {79, "[h]:mm:ss"},
    {80, "mm:ss.0"},
    {81, "d/m/yy"},
}};

// Columns of the East Asian locales, indexed by id - 27 for 27-36 and
// id - 50 + 10 for 50-58.
struct EastAsian {
  std::string_view ja;
  std::string_view ko;
  std::string_view zh;
};

constexpr std::array<EastAsian, 19> kEastAsian = {{
    /*27*/ {R"(yyyy/m/d)", R"(yyyy"年" mm"月" dd"日")", R"(yyyy"年"m"月")"},
    /*28*/ {R"(yyyy"年"m"月"d"日")", R"(mm-dd)", R"(m"月"d"日")"},
    /*29*/ {R"(yyyy"年"m"月"d"日")", R"(mm-dd)", R"(m"月"d"日")"},
    /*30*/ {R"(m/d/yy)", R"(mm-dd-yy)", R"(m-d-yy)"},
    /*31*/ {R"(yyyy"年"m"月"d"日")", R"(yyyy"년" mm"월" dd"일")", R"(yyyy"年"m"月"d"日")"},
    /*32*/ {R"(h"時"mm"分")", R"(h"시" mm"분")", R"(h"时"mm"分")"},
    /*33*/ {R"(h"時"mm"分"ss"秒")", R"(h"시" mm"분" ss"초")", R"(h"时"mm"分"ss"秒")"},
    /*34*/ {R"(yyyy"年"m"月")", R"(yyyy-mm-dd)", R"(h"时"mm"分")"},
    /*35*/ {R"(m"月"d"日")", R"(yyyy-mm-dd)", R"(h"时"mm"分"ss"秒")"},
    /*36*/ {R"(yyyy/m/d)", R"(yyyy"年" mm"月" dd"日")", R"(yyyy"年"m"月")"},
    /*50*/ {R"(yyyy/m/d)", R"(yyyy"年" mm"月" dd"日")", R"(yyyy"年"m"月")"},
    /*51*/ {R"(yyyy"年"m"月"d"日")", R"(mm-dd)", R"(m"月"d"日")"},
    /*52*/ {R"(yyyy"年"m"月")", R"(yyyy-mm-dd)", R"(yyyy"年"m"月")"},
    /*53*/ {R"(m"月"d"日")", R"(yyyy-mm-dd)", R"(m"月"d"日")"},
    /*54*/ {R"(yyyy"年"m"月"d"日")", R"(mm-dd)", R"(m"月"d"日")"},
    /*55*/ {R"(yyyy/m/d)", R"(yyyy/m/d)", R"(yyyy/m/d)"},
    /*56*/ {R"(yyyy/m/d)", R"(yyyy/m/d)", R"(yyyy/m/d)"},
    /*57*/ {R"(yyyy/m/d)", R"(yyyy"年" mm"月" dd"日")", R"(yyyy"年"m"月")"},
    /*58*/ {R"(yyyy"年"m"月"d"日")", R"(mm-dd)", R"(m"月"d"日")"},
}};

// The primary language subtag, lower-cased: "en-US" and "EN_us" give "en".
std::string primary_language(std::string_view locale) {
  return pelto::encoding::ascii_lower(locale.substr(0, locale.find_first_of("-_")));
}

std::string locale_date_format(std::uint32_t id, std::string_view locale) {
  const std::string language = primary_language(locale);
  const std::size_t row = id <= 36 ? id - 27 : id - 50 + 10;
  if (language == "ja") return std::string(kEastAsian[row].ja);
  if (language == "ko") return std::string(kEastAsian[row].ko);
  if (language == "zh") return std::string(kEastAsian[row].zh);
  if (id == 31) return "yyyy/m/d";
  if (language.size() != 2) return "d/m/yyyy";
  if (language == "en") return "m/d/yyyy";
  if (language == "de" || language == "pl" || language == "ru") return "d.m.yyyy";
  if (language == "nl") return "d-m-yyyy";
  return "d/m/yyyy";
}

}  // namespace

std::optional<std::string> builtin_number_format(std::uint32_t id, std::string_view locale,
                                                 const std::optional<std::string>& short_date) {
  if (short_date) {
    if (id == 14 || id == 55 || id == 56) return *short_date;
    if (id == 22) return *short_date + " hh:mm";
  }
  if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return locale_date_format(id, locale);
  for (const auto& entry : kBuiltinCodes) {
    if (entry.id == id) return std::string(entry.code);
  }
  return std::nullopt;
}

}  // namespace xlsx_engine
