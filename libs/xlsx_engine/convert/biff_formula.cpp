#include "xlsx_engine/convert/biff_formula.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

#include "common/encoding/encoding.hpp"
#include "formula/a1.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"

namespace xlsx_engine {

namespace {

struct FunctionEntry {
  std::uint16_t index;
  BiffFunction function;
};

// Index, name and fixed argument count (-1 for variable) of Excel's built-in functions.
constexpr FunctionEntry kFunctions[] = {
    {0, {"COUNT", -1}},
    {1, {"IF", -1}},
    {2, {"ISNA", 1}},
    {3, {"ISERROR", 1}},
    {4, {"SUM", -1}},
    {5, {"AVERAGE", -1}},
    {6, {"MIN", -1}},
    {7, {"MAX", -1}},
    {8, {"ROW", -1}},
    {9, {"COLUMN", -1}},
    {10, {"NA", 0}},
    {11, {"NPV", -1}},
    {12, {"STDEV", -1}},
    {13, {"DOLLAR", -1}},
    {14, {"FIXED", -1}},
    {15, {"SIN", 1}},
    {16, {"COS", 1}},
    {17, {"TAN", 1}},
    {18, {"ATAN", 1}},
    {19, {"PI", 0}},
    {20, {"SQRT", 1}},
    {21, {"EXP", 1}},
    {22, {"LN", 1}},
    {23, {"LOG10", 1}},
    {24, {"ABS", 1}},
    {25, {"INT", 1}},
    {26, {"SIGN", 1}},
    {27, {"ROUND", 2}},
    {28, {"LOOKUP", -1}},
    {29, {"INDEX", -1}},
    {30, {"REPT", 2}},
    {31, {"MID", 3}},
    {32, {"LEN", 1}},
    {33, {"VALUE", 1}},
    {34, {"TRUE", 0}},
    {35, {"FALSE", 0}},
    {36, {"AND", -1}},
    {37, {"OR", -1}},
    {38, {"NOT", 1}},
    {39, {"MOD", 2}},
    {40, {"DCOUNT", 3}},
    {41, {"DSUM", 3}},
    {42, {"DAVERAGE", 3}},
    {43, {"DMIN", 3}},
    {44, {"DMAX", 3}},
    {45, {"DSTDEV", 3}},
    {46, {"VAR", -1}},
    {47, {"DVAR", 3}},
    {48, {"TEXT", 2}},
    {49, {"LINEST", -1}},
    {50, {"TREND", -1}},
    {51, {"LOGEST", -1}},
    {52, {"GROWTH", -1}},
    {56, {"PV", -1}},
    {57, {"FV", -1}},
    {58, {"NPER", -1}},
    {59, {"PMT", -1}},
    {60, {"RATE", -1}},
    {61, {"MIRR", 3}},
    {62, {"IRR", -1}},
    {63, {"RAND", 0}},
    {64, {"MATCH", -1}},
    {65, {"DATE", 3}},
    {66, {"TIME", 3}},
    {67, {"DAY", 1}},
    {68, {"MONTH", 1}},
    {69, {"YEAR", 1}},
    {70, {"WEEKDAY", -1}},
    {71, {"HOUR", 1}},
    {72, {"MINUTE", 1}},
    {73, {"SECOND", 1}},
    {74, {"NOW", 0}},
    {75, {"AREAS", 1}},
    {76, {"ROWS", 1}},
    {77, {"COLUMNS", 1}},
    {78, {"OFFSET", -1}},
    {82, {"SEARCH", -1}},
    {83, {"TRANSPOSE", 1}},
    {86, {"TYPE", 1}},
    {97, {"ATAN2", 2}},
    {98, {"ASIN", 1}},
    {99, {"ACOS", 1}},
    {100, {"CHOOSE", -1}},
    {101, {"HLOOKUP", -1}},
    {102, {"VLOOKUP", -1}},
    {105, {"ISREF", 1}},
    {109, {"LOG", -1}},
    {111, {"CHAR", 1}},
    {112, {"LOWER", 1}},
    {113, {"UPPER", 1}},
    {114, {"PROPER", 1}},
    {115, {"LEFT", -1}},
    {116, {"RIGHT", -1}},
    {117, {"EXACT", 2}},
    {118, {"TRIM", 1}},
    {119, {"REPLACE", 4}},
    {120, {"SUBSTITUTE", -1}},
    {121, {"CODE", 1}},
    {124, {"FIND", -1}},
    {125, {"CELL", -1}},
    {126, {"ISERR", 1}},
    {127, {"ISTEXT", 1}},
    {128, {"ISNUMBER", 1}},
    {129, {"ISBLANK", 1}},
    {130, {"T", 1}},
    {131, {"N", 1}},
    {140, {"DATEVALUE", 1}},
    {141, {"TIMEVALUE", 1}},
    {142, {"SLN", 3}},
    {143, {"SYD", 4}},
    {144, {"DDB", -1}},
    {148, {"INDIRECT", -1}},
    {162, {"CLEAN", 1}},
    {163, {"MDETERM", 1}},
    {164, {"MINVERSE", 1}},
    {165, {"MMULT", 2}},
    {167, {"IPMT", -1}},
    {168, {"PPMT", -1}},
    {169, {"COUNTA", -1}},
    {183, {"PRODUCT", -1}},
    {184, {"FACT", 1}},
    {189, {"DPRODUCT", 3}},
    {190, {"ISNONTEXT", 1}},
    {193, {"STDEVP", -1}},
    {194, {"VARP", -1}},
    {195, {"DSTDEVP", 3}},
    {196, {"DVARP", 3}},
    {197, {"TRUNC", -1}},
    {198, {"ISLOGICAL", 1}},
    {199, {"DCOUNTA", 3}},
    {205, {"FINDB", -1}},
    {206, {"SEARCHB", -1}},
    {207, {"REPLACEB", 4}},
    {208, {"LEFTB", -1}},
    {209, {"RIGHTB", -1}},
    {210, {"MIDB", 3}},
    {211, {"LENB", 1}},
    {212, {"ROUNDUP", 2}},
    {213, {"ROUNDDOWN", 2}},
    {214, {"ASC", 1}},
    {215, {"DBCS", 1}},
    {216, {"RANK", -1}},
    {219, {"ADDRESS", -1}},
    {220, {"DAYS360", -1}},
    {221, {"TODAY", 0}},
    {222, {"VDB", -1}},
    {227, {"MEDIAN", -1}},
    {228, {"SUMPRODUCT", -1}},
    {229, {"SINH", 1}},
    {230, {"COSH", 1}},
    {231, {"TANH", 1}},
    {232, {"ASINH", 1}},
    {233, {"ACOSH", 1}},
    {234, {"ATANH", 1}},
    {235, {"DGET", 3}},
    {244, {"INFO", 1}},
    {247, {"DB", -1}},
    {252, {"FREQUENCY", 2}},
    {261, {"ERROR.TYPE", 1}},
    {269, {"AVEDEV", -1}},
    {270, {"BETADIST", -1}},
    {271, {"GAMMALN", 1}},
    {272, {"BETAINV", -1}},
    {273, {"BINOMDIST", 4}},
    {274, {"CHIDIST", 2}},
    {275, {"CHIINV", 2}},
    {276, {"COMBIN", 2}},
    {277, {"CONFIDENCE", 3}},
    {278, {"CRITBINOM", 3}},
    {279, {"EVEN", 1}},
    {280, {"EXPONDIST", 3}},
    {281, {"FDIST", 3}},
    {282, {"FINV", 3}},
    {283, {"FISHER", 1}},
    {284, {"FISHERINV", 1}},
    {285, {"FLOOR", 2}},
    {286, {"GAMMADIST", 4}},
    {287, {"GAMMAINV", 3}},
    {288, {"CEILING", 2}},
    {289, {"HYPGEOMDIST", 4}},
    {290, {"LOGNORMDIST", 3}},
    {291, {"LOGINV", 3}},
    {292, {"NEGBINOMDIST", 3}},
    {293, {"NORMDIST", 4}},
    {294, {"NORMSDIST", 1}},
    {295, {"NORMINV", 3}},
    {296, {"NORMSINV", 1}},
    {297, {"STANDARDIZE", 3}},
    {298, {"ODD", 1}},
    {299, {"PERMUT", 2}},
    {300, {"POISSON", 3}},
    {301, {"TDIST", 3}},
    {302, {"WEIBULL", 4}},
    {303, {"SUMXMY2", 2}},
    {304, {"SUMX2MY2", 2}},
    {305, {"SUMX2PY2", 2}},
    {306, {"CHITEST", 2}},
    {307, {"CORREL", 2}},
    {308, {"COVAR", 2}},
    {309, {"FORECAST", 3}},
    {310, {"FTEST", 2}},
    {311, {"INTERCEPT", 2}},
    {312, {"PEARSON", 2}},
    {313, {"RSQ", 2}},
    {314, {"STEYX", 2}},
    {315, {"SLOPE", 2}},
    {316, {"TTEST", 4}},
    {317, {"PROB", -1}},
    {318, {"DEVSQ", -1}},
    {319, {"GEOMEAN", -1}},
    {320, {"HARMEAN", -1}},
    {321, {"SUMSQ", -1}},
    {322, {"KURT", -1}},
    {323, {"SKEW", -1}},
    {324, {"ZTEST", -1}},
    {325, {"LARGE", 2}},
    {326, {"SMALL", 2}},
    {327, {"QUARTILE", 2}},
    {328, {"PERCENTILE", 2}},
    {329, {"PERCENTRANK", -1}},
    {330, {"MODE", -1}},
    {331, {"TRIMMEAN", 2}},
    {332, {"TINV", 2}},
    {336, {"CONCATENATE", -1}},
    {337, {"POWER", 2}},
    {342, {"RADIANS", 1}},
    {343, {"DEGREES", 1}},
    {344, {"SUBTOTAL", -1}},
    {345, {"SUMIF", -1}},
    {346, {"COUNTIF", 2}},
    {347, {"COUNTBLANK", 1}},
    {350, {"ISPMT", 4}},
    {351, {"DATEDIF", 3}},
    {354, {"ROMAN", -1}},
    {358, {"GETPIVOTDATA", -1}},
    {359, {"HYPERLINK", -1}},
    {360, {"PHONETIC", 1}},
    {361, {"AVERAGEA", -1}},
    {362, {"MAXA", -1}},
    {363, {"MINA", -1}},
    {364, {"STDEVPA", -1}},
    {365, {"VARPA", -1}},
    {366, {"STDEVA", -1}},
    {367, {"VARA", -1}},
    // BIFF12 numbers the functions that BIFF8 calls through add-in names; fixed counts only
    // where the function takes no optional argument.
    {368, {"BAHTTEXT", -1}},
    {369, {"THAIDAYOFWEEK", -1}},
    {370, {"THAIDIGIT", -1}},
    {371, {"THAIMONTHOFYEAR", -1}},
    {372, {"THAINUMSOUND", -1}},
    {373, {"THAINUMSTRING", -1}},
    {374, {"THAISTRINGLENGTH", -1}},
    {375, {"ISTHAIDIGIT", -1}},
    {376, {"ROUNDBAHTDOWN", -1}},
    {377, {"ROUNDBAHTUP", -1}},
    {378, {"THAIYEAR", -1}},
    {379, {"RTD", -1}},
    {380, {"CUBEVALUE", -1}},
    {381, {"CUBEMEMBER", -1}},
    {382, {"CUBEMEMBERPROPERTY", -1}},
    {383, {"CUBERANKEDMEMBER", -1}},
    {384, {"HEX2BIN", -1}},
    {385, {"HEX2DEC", 1}},
    {386, {"HEX2OCT", -1}},
    {387, {"DEC2BIN", -1}},
    {388, {"DEC2HEX", -1}},
    {389, {"DEC2OCT", -1}},
    {390, {"OCT2BIN", -1}},
    {391, {"OCT2HEX", -1}},
    {392, {"OCT2DEC", 1}},
    {393, {"BIN2DEC", 1}},
    {394, {"BIN2OCT", -1}},
    {395, {"BIN2HEX", -1}},
    {396, {"IMSUB", 2}},
    {397, {"IMDIV", 2}},
    {398, {"IMPOWER", 2}},
    {399, {"IMABS", 1}},
    {400, {"IMSQRT", 1}},
    {401, {"IMLN", 1}},
    {402, {"IMLOG2", 1}},
    {403, {"IMLOG10", 1}},
    {404, {"IMSIN", 1}},
    {405, {"IMCOS", 1}},
    {406, {"IMEXP", 1}},
    {407, {"IMARGUMENT", 1}},
    {408, {"IMCONJUGATE", 1}},
    {409, {"IMAGINARY", 1}},
    {410, {"IMREAL", 1}},
    {411, {"COMPLEX", -1}},
    {412, {"IMSUM", -1}},
    {413, {"IMPRODUCT", -1}},
    {414, {"SERIESSUM", 4}},
    {415, {"FACTDOUBLE", 1}},
    {416, {"SQRTPI", 1}},
    {417, {"QUOTIENT", 2}},
    {418, {"DELTA", -1}},
    {419, {"GESTEP", -1}},
    {420, {"ISEVEN", 1}},
    {421, {"ISODD", 1}},
    {422, {"MROUND", 2}},
    {423, {"ERF", -1}},
    {424, {"ERFC", -1}},
    {425, {"BESSELJ", 2}},
    {426, {"BESSELK", 2}},
    {427, {"BESSELY", 2}},
    {428, {"BESSELI", 2}},
    {429, {"XIRR", -1}},
    {430, {"XNPV", -1}},
    {431, {"PRICEMAT", -1}},
    {432, {"YIELDMAT", -1}},
    {433, {"INTRATE", -1}},
    {434, {"RECEIVED", -1}},
    {435, {"DISC", -1}},
    {436, {"PRICEDISC", -1}},
    {437, {"YIELDDISC", -1}},
    {438, {"TBILLEQ", -1}},
    {439, {"TBILLPRICE", -1}},
    {440, {"TBILLYIELD", -1}},
    {441, {"PRICE", -1}},
    {442, {"YIELD", -1}},
    {443, {"DOLLARDE", 2}},
    {444, {"DOLLARFR", 2}},
    {445, {"NOMINAL", 2}},
    {446, {"EFFECT", 2}},
    {447, {"CUMPRINC", 6}},
    {448, {"CUMIPMT", 6}},
    {449, {"EDATE", 2}},
    {450, {"EOMONTH", 2}},
    {451, {"YEARFRAC", -1}},
    {452, {"COUPDAYBS", -1}},
    {453, {"COUPDAYS", -1}},
    {454, {"COUPDAYSNC", -1}},
    {455, {"COUPNCD", -1}},
    {456, {"COUPNUM", -1}},
    {457, {"COUPPCD", -1}},
    {458, {"DURATION", -1}},
    {459, {"MDURATION", -1}},
    {460, {"ODDLPRICE", -1}},
    {461, {"ODDLYIELD", -1}},
    {462, {"ODDFPRICE", -1}},
    {463, {"ODDFYIELD", -1}},
    {464, {"RANDBETWEEN", 2}},
    {465, {"WEEKNUM", -1}},
    {466, {"AMORDEGRC", -1}},
    {467, {"AMORLINC", -1}},
    {468, {"CONVERT", -1}},
    {469, {"ACCRINT", -1}},
    {470, {"ACCRINTM", -1}},
    {471, {"WORKDAY", -1}},
    {472, {"NETWORKDAYS", -1}},
    {473, {"GCD", -1}},
    {474, {"MULTINOMIAL", -1}},
    {475, {"LCM", -1}},
    {476, {"FVSCHEDULE", 2}},
    {477, {"CUBEKPIMEMBER", -1}},
    {478, {"CUBESET", -1}},
    {479, {"CUBESETCOUNT", -1}},
    {480, {"IFERROR", 2}},
    {481, {"COUNTIFS", -1}},
    {482, {"SUMIFS", -1}},
    {483, {"AVERAGEIF", -1}},
    {484, {"AVERAGEIFS", -1}},
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  std::uint16_t u16() {
    const std::uint16_t v = static_cast<std::uint8_t>(bytes_[pos_]) |
                            static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes_[pos_ + 1]))
                                << 8;
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | static_cast<std::uint32_t>(u16()) << 16;
  }
  double f64() {
    double v;
    std::memcpy(&v, bytes_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }
  bool done() const { return pos_ >= bytes_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A string body after its count, as formula tokens carry it: BIFF8 has an option byte saying
// whether the characters are one or two bytes, BIFF12 always has UTF-16 units.
std::optional<std::string> read_string(Reader& r, std::size_t count, bool biff12 = false) {
  if (!biff12 && !r.has(1)) return std::nullopt;
  const bool wide = biff12 || (r.u8() & 1);
  if (!r.has(count * (wide ? 2 : 1))) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i) units += wide ? static_cast<char16_t>(r.u16()) : r.u8();
  return utf16_to_utf8(units);
}

std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

struct Loc {
  std::int64_t row, col;
  bool row_rel, col_rel;
};

// A BIFF8 cell location: 16-bit row, 14-bit column with the relative flags;
// in the N forms relative parts are offsets from the formula's cell.
Loc read_loc(std::uint16_t rw, std::uint16_t col_field, bool offsets, std::uint32_t base_row,
             std::uint32_t base_col) {
  Loc loc{rw, col_field & 0x3FFF, (col_field & 0x8000) != 0, (col_field & 0x4000) != 0};
  if (offsets) {
    if (loc.row_rel)
      loc.row = (static_cast<std::int64_t>(base_row) + static_cast<std::int16_t>(rw)) & 0xFFFF;
    if (loc.col_rel) {
      loc.col =
          (static_cast<std::int64_t>(base_col) + static_cast<std::int8_t>(col_field & 0xFF)) & 0xFF;
    }
  }
  return loc;
}

std::string print_loc(const Loc& l) {
  return fmt::format("{}{}{}{}", l.col_rel ? "" : "$",
                     formula::a1::column_letters(static_cast<std::uint32_t>(l.col)),
                     l.row_rel ? "" : "$", l.row + 1);
}

std::string print_area(const Loc& a, const Loc& b, bool biff12) {
  const std::int64_t last_row = biff12 ? 1048575 : 0xFFFF, last_col = biff12 ? 16383 : 0xFF;
  if (a.row == 0 && b.row == last_row) {
    return fmt::format("{}{}:{}{}", a.col_rel ? "" : "$",
                       formula::a1::column_letters(static_cast<std::uint32_t>(a.col)),
                       b.col_rel ? "" : "$",
                       formula::a1::column_letters(static_cast<std::uint32_t>(b.col)));
  }
  if (a.col == 0 && b.col == last_col) {
    return fmt::format("{}{}:{}{}", a.row_rel ? "" : "$", a.row + 1, b.row_rel ? "" : "$",
                       b.row + 1);
  }
  return print_loc(a) + ":" + print_loc(b);
}

// An array constant from the data after the tokens. BIFF8: column count - 1 in a byte, row
// count - 1 in a word, each value a type byte and 8 bytes (a string: its count and text).
// BIFF12: 32-bit row and column counts; the type bytes 0 number, 1 string (a 16-bit count of
// UTF-16 units), 2 boolean (one byte), 4 error (four bytes).
std::optional<std::string> array_constant(Reader& extra, bool biff12) {
  std::uint64_t rows, cols;
  if (biff12) {
    if (!extra.has(8)) return std::nullopt;
    rows = extra.u32();
    cols = extra.u32();
    // Every value takes at least two bytes: counts past what is left are damage, not a bound.
    if (rows == 0 || cols == 0 || rows * cols > (extra.size() - extra.pos()) / 2) {
      return std::nullopt;
    }
  } else {
    if (!extra.has(3)) return std::nullopt;
    cols = extra.u8() + 1u;
    rows = extra.u16() + 1u;
  }
  std::string out = "{";
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r) out += ';';
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (c) out += ',';
      if (!extra.has(1)) return std::nullopt;
      auto type = extra.u8();
      if (biff12) {
        static constexpr std::uint8_t kAsBiff8[] = {0x01, 0x02, 0x04, 0xFF, 0x10};
        type = type < std::size(kAsBiff8) ? kAsBiff8[type] : 0xFF;
      }
      switch (type) {
        case 0x00:
          if (!extra.has(8)) return std::nullopt;
          extra.skip(8);
          break;
        case 0x01: {
          if (!extra.has(8)) return std::nullopt;
          const double v = extra.f64();
          if (!std::isfinite(v)) return std::nullopt;
          out += plain_number(v);
          break;
        }
        case 0x02: {
          if (!extra.has(2)) return std::nullopt;
          const std::size_t n = extra.u16();
          auto s = read_string(extra, n, biff12);
          if (!s) return std::nullopt;
          out += string_literal(*s);
          break;
        }
        case 0x04:
          if (!extra.has(biff12 ? 1 : 8)) return std::nullopt;
          out += extra.u8() ? "TRUE" : "FALSE";
          if (!biff12) extra.skip(7);
          break;
        case 0x10:
          if (!extra.has(biff12 ? 4 : 8)) return std::nullopt;
          out += biff_error_text(extra.u8());
          extra.skip(biff12 ? 3 : 7);
          break;
        default:
          return std::nullopt;
      }
    }
  }
  return out + "}";
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    pelto::encoding::append_utf8(out, cp);
  }
  return out;
}

std::string_view biff_error_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    default:
      return "#DATA!";
  }
}

const BiffFunction* biff_function(std::uint16_t index) {
  static const auto table = [] {
    std::array<const BiffFunction*, 485> t{};
    for (const auto& e : kFunctions) t[e.index] = &e.function;
    return t;
  }();
  return index < table.size() ? table[index] : nullptr;
}

std::string quote_sheet_name(std::string_view name) {
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.');
  }
  if (plain) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

namespace {

using Piece = BiffFormulaTemplate::Piece;

// One cell location as the tokens give it (BIFF8: a 16-bit row, BIFF12: a 32-bit one; both a
// 16-bit column word with the relative flags on top), placed for the host cell.
Loc place(std::uint32_t rw, std::uint16_t cf, bool biff12, bool offsets, std::uint32_t row,
          std::uint32_t col) {
  if (!biff12) return read_loc(static_cast<std::uint16_t>(rw), cf, offsets, row, col);
  Loc loc{rw, cf & 0x3FFF, (cf & 0x8000) != 0, (cf & 0x4000) != 0};
  if (offsets) {
    if (loc.row_rel) loc.row = static_cast<std::int64_t>(row) + static_cast<std::int32_t>(rw);
    if (loc.col_rel) {
      const std::int64_t offset = (cf & 0x2000) ? static_cast<std::int64_t>(cf & 0x3FFF) - 0x4000
                                                : static_cast<std::int64_t>(cf & 0x3FFF);
      loc.col = static_cast<std::int64_t>(col) + offset;
    }
  }
  return loc;
}

// A location a shifted or damaged relative form moved off the sheet has no A1 text.
bool on_sheet(const Loc& l) {
  return l.row >= 0 && l.row <= 1048575 && l.col >= 0 && l.col <= 16383;
}

Piece cell_piece(Reader& r, bool biff12, bool offsets) {
  Piece p;
  p.kind = Piece::Kind::cell;
  p.row1 = biff12 ? r.u32() : r.u16();
  p.col1 = r.u16();
  p.offsets = offsets;
  return p;
}

Piece area_piece(Reader& r, bool biff12, bool offsets) {
  Piece p;
  p.kind = Piece::Kind::area;
  p.row1 = biff12 ? r.u32() : r.u16();
  p.row2 = biff12 ? r.u32() : r.u16();
  p.col1 = r.u16();
  p.col2 = r.u16();
  p.offsets = offsets;
  return p;
}

// The tokens run on a stack of operands; each operand is a chain of pieces linked through
// `next`, so joining two, or wrapping one in parentheses, costs the same however long they are.
class Compiler {
 public:
  struct Operand {
    std::size_t head, tail;
  };

  Operand leaf(Piece piece) {
    nodes_.push_back({std::move(piece), kEnd});
    return {nodes_.size() - 1, nodes_.size() - 1};
  }
  Operand text(std::string t) {
    Piece p;
    p.text = std::move(t);
    return leaf(std::move(p));
  }
  Operand join(Operand a, Operand b) {
    nodes_[a.tail].next = b.head;
    return {a.head, b.tail};
  }

  std::vector<Operand> stack;

  std::optional<Operand> pop() {
    if (stack.empty()) return std::nullopt;
    auto v = stack.back();
    stack.pop_back();
    return v;
  }
  // name "(" arguments joined by "," ")", the arguments taken from the top of the stack.
  bool call(Operand name, std::size_t argc) {
    if (stack.size() < argc) return false;
    Operand out = join(name, text("("));
    for (std::size_t i = stack.size() - argc; i < stack.size(); ++i) {
      if (i > stack.size() - argc) out = join(out, text(","));
      out = join(out, stack[i]);
    }
    stack.resize(stack.size() - argc);
    stack.push_back(join(out, text(")")));
    return true;
  }

  // The one operand left, as pieces with neighbouring texts merged; none when the stack does
  // not hold exactly one operand or that operand writes nothing.
  std::optional<BiffFormulaTemplate> finish(bool biff12) {
    if (stack.size() != 1) return std::nullopt;
    BiffFormulaTemplate out;
    out.biff12 = biff12;
    bool writes = false;
    for (std::size_t i = stack.front().head; i != kEnd; i = nodes_[i].next) {
      auto& piece = nodes_[i].piece;
      if (piece.kind == Piece::Kind::text) {
        if (piece.text.empty()) continue;
        writes = true;
        if (!out.pieces.empty() && out.pieces.back().kind == Piece::Kind::text) {
          out.pieces.back().text += piece.text;
          continue;
        }
      }
      writes = true;
      out.pieces.push_back(std::move(piece));
    }
    if (!writes) return std::nullopt;
    return out;
  }

 private:
  static constexpr std::size_t kEnd = SIZE_MAX;
  struct Node {
    Piece piece;
    std::size_t next;
  };
  std::vector<Node> nodes_;
};

std::optional<BiffFormulaTemplate> compile(std::string_view tokens, std::string_view extra_bytes,
                                           const BiffFormulaContext& context, bool biff12,
                                           bool shared) {
  Reader r(tokens);
  Reader extra(extra_bytes);
  Compiler c;
  auto& stack = c.stack;
  while (!r.done()) {
    const auto ptg = r.u8();
    if (ptg >= 0x03 && ptg <= 0x11) {
      static constexpr std::string_view kOps[] = {
          "+", "-", "*", "/", "^", "&", "<", "<=", "=", ">=", ">", "<>", " ", ",", ":"};
      auto b = c.pop();
      auto a = c.pop();
      if (!a || !b) return std::nullopt;
      stack.push_back(c.join(c.join(*a, c.text(std::string(kOps[ptg - 0x03]))), *b));
      continue;
    }
    switch (ptg) {
      case 0x12:
      case 0x13: {
        auto a = c.pop();
        if (!a) return std::nullopt;
        stack.push_back(c.join(c.text(ptg == 0x12 ? "+" : "-"), *a));
        continue;
      }
      case 0x14: {
        auto a = c.pop();
        if (!a) return std::nullopt;
        stack.push_back(c.join(*a, c.text("%")));
        continue;
      }
      case 0x15: {
        auto a = c.pop();
        if (!a) return std::nullopt;
        stack.push_back(c.join(c.join(c.text("("), *a), c.text(")")));
        continue;
      }
      case 0x16:
        stack.push_back(c.text({}));
        continue;
      case 0x17: {
        if (!r.has(biff12 ? 2 : 1)) return std::nullopt;
        const std::size_t n = biff12 ? r.u16() : r.u8();  // BIFF12: a 16-bit count
        auto s = read_string(r, n, biff12);
        if (!s) return std::nullopt;
        stack.push_back(c.text(string_literal(*s)));
        continue;
      }
      case 0x19: {
        if (!r.has(3)) return std::nullopt;
        const auto options = r.u8();
        const auto data = r.u16();
        if (options & 0x04) {  // CHOOSE jump table
          if (!r.has((static_cast<std::size_t>(data) + 1) * 2)) return std::nullopt;
          r.skip((static_cast<std::size_t>(data) + 1) * 2);
        }
        if (options & 0x10) {  // SUM of one argument
          if (!c.call(c.text("SUM"), 1)) return std::nullopt;
        }
        continue;
      }
      case 0x1C:
        if (!r.has(1)) return std::nullopt;
        stack.push_back(c.text(std::string(biff_error_text(r.u8()))));
        continue;
      case 0x1D:
        if (!r.has(1)) return std::nullopt;
        stack.push_back(c.text(r.u8() ? "TRUE" : "FALSE"));
        continue;
      case 0x1E:
        if (!r.has(2)) return std::nullopt;
        stack.push_back(c.text(fmt::format("{}", r.u16())));
        continue;
      case 0x1F: {
        if (!r.has(8)) return std::nullopt;
        const double v = r.f64();
        if (!std::isfinite(v)) return std::nullopt;
        stack.push_back(c.text(plain_number(v)));
        continue;
      }
      default:
        break;
    }
    if (ptg < 0x20 || ptg > 0x7F) return std::nullopt;
    const std::uint8_t base = (ptg & 0x1F) | 0x20;
    const std::size_t loc_bytes = biff12 ? 6 : 4;  // one location; areas hold two
    switch (base) {
      case 0x20: {  // array constant, its values after the tokens
        if (!r.has(biff12 ? 14 : 7)) return std::nullopt;
        r.skip(biff12 ? 14 : 7);
        auto a = array_constant(extra, biff12);
        if (!a) return std::nullopt;
        stack.push_back(c.text(std::move(*a)));
        break;
      }
      case 0x21: {
        if (!r.has(2)) return std::nullopt;
        const auto* f = biff_function(r.u16());
        if (!f || f->fixed_args < 0) return std::nullopt;
        if (!c.call(c.text(std::string(f->name)), static_cast<std::size_t>(f->fixed_args))) {
          return std::nullopt;
        }
        break;
      }
      case 0x22: {
        if (!r.has(3)) return std::nullopt;
        const std::size_t argc = r.u8() & 0x7F;
        const auto index = r.u16() & 0x7FFF;
        if (index == 255) {  // add-in or newer function: its name is the first argument
          if (argc == 0 || stack.size() < argc) return std::nullopt;
          const auto name = stack[stack.size() - argc];
          stack.erase(stack.end() - static_cast<std::ptrdiff_t>(argc));
          if (!c.call(name, argc - 1)) return std::nullopt;
        } else {
          const auto* f = biff_function(index);
          if (!f || !c.call(c.text(std::string(f->name)), argc)) return std::nullopt;
        }
        break;
      }
      case 0x23: {
        if (!r.has(4)) return std::nullopt;
        std::uint32_t index;
        if (biff12) {
          index = r.u32();
        } else {
          index = r.u16();
          r.skip(2);
        }
        if (index > 0xFFFF) return std::nullopt;
        auto name = context.name ? context.name(static_cast<std::uint16_t>(index)) : std::nullopt;
        if (!name) return std::nullopt;
        stack.push_back(c.text(std::move(*name)));
        break;
      }
      case 0x24:
      case 0x2C:
      case 0x2A: {
        if (!r.has(loc_bytes)) return std::nullopt;
        auto piece = cell_piece(r, biff12, base == 0x2C);
        stack.push_back(base == 0x2A ? c.text("#REF!") : c.leaf(std::move(piece)));
        break;
      }
      case 0x25:
      case 0x2D:
      case 0x2B: {
        if (!r.has(2 * loc_bytes)) return std::nullopt;
        auto piece = area_piece(r, biff12, base == 0x2D);
        stack.push_back(base == 0x2B ? c.text("#REF!") : c.leaf(std::move(piece)));
        break;
      }
      case 0x26:
      case 0x27:
        if (!r.has(6)) return std::nullopt;
        r.skip(6);  // the sub-expression that follows gives the value
        break;
      case 0x28:
      case 0x29:
        if (!r.has(2)) return std::nullopt;
        r.skip(2);
        break;
      case 0x39: {
        if (!r.has(6)) return std::nullopt;
        const auto ixti = r.u16();
        std::uint32_t index;
        if (biff12) {
          index = r.u32();
        } else {
          index = r.u16();
          r.skip(2);
        }
        if (index > 0xFFFF) return std::nullopt;
        auto name = context.extern_name
                        ? context.extern_name(ixti, static_cast<std::uint16_t>(index))
                        : std::nullopt;
        if (!name) return std::nullopt;
        stack.push_back(c.text(std::move(*name)));
        break;
      }
      case 0x3A:
      case 0x3C: {
        if (!r.has(2 + loc_bytes)) return std::nullopt;
        const auto ixti = r.u16();
        auto piece = cell_piece(r, biff12, shared);
        auto prefix = context.sheet_prefix ? context.sheet_prefix(ixti) : std::nullopt;
        if (!prefix) return std::nullopt;
        stack.push_back(base == 0x3C
                            ? c.text(*prefix + "#REF!")
                            : c.join(c.text(std::move(*prefix)), c.leaf(std::move(piece))));
        break;
      }
      case 0x3B:
      case 0x3D: {
        if (!r.has(2 + 2 * loc_bytes)) return std::nullopt;
        const auto ixti = r.u16();
        auto piece = area_piece(r, biff12, shared);
        auto prefix = context.sheet_prefix ? context.sheet_prefix(ixti) : std::nullopt;
        if (!prefix) return std::nullopt;
        stack.push_back(base == 0x3D
                            ? c.text(*prefix + "#REF!")
                            : c.join(c.text(std::move(*prefix)), c.leaf(std::move(piece))));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return c.finish(biff12);
}

}  // namespace

std::optional<std::string> BiffFormulaTemplate::at(std::uint32_t row, std::uint32_t col) const {
  std::size_t room = 0;
  for (const auto& p : pieces) room += p.kind == Piece::Kind::text ? p.text.size() : 32;
  std::string out;
  out.reserve(room);
  for (const auto& p : pieces) {
    switch (p.kind) {
      case Piece::Kind::text:
        out += p.text;
        break;
      case Piece::Kind::cell: {
        const auto loc = place(p.row1, p.col1, biff12, p.offsets, row, col);
        if (!on_sheet(loc)) return std::nullopt;
        out += print_loc(loc);
        break;
      }
      case Piece::Kind::area: {
        const auto a = place(p.row1, p.col1, biff12, p.offsets, row, col);
        const auto b = place(p.row2, p.col2, biff12, p.offsets, row, col);
        if (!on_sheet(a) || !on_sheet(b)) return std::nullopt;
        out += print_area(a, b, biff12);
        break;
      }
    }
  }
  return out;
}

std::optional<BiffFormulaTemplate> compile_biff8_formula(std::string_view tokens,
                                                         std::string_view extra,
                                                         const BiffFormulaContext& context) {
  return compile(tokens, extra, context, false, false);
}

std::optional<BiffFormulaTemplate> compile_biff12_formula(std::string_view tokens,
                                                          std::string_view extra,
                                                          const BiffFormulaContext& context,
                                                          bool shared) {
  return compile(tokens, extra, context, true, shared);
}

std::optional<std::string> decompile_biff8_formula(std::string_view tokens,
                                                   std::string_view extra_bytes, std::uint32_t row,
                                                   std::uint32_t col,
                                                   const BiffFormulaContext& context) {
  auto compiled = compile_biff8_formula(tokens, extra_bytes, context);
  if (!compiled) return std::nullopt;
  return compiled->at(row, col);
}

std::optional<std::string> decompile_biff12_formula(std::string_view tokens, std::string_view extra,
                                                    std::uint32_t row, std::uint32_t col,
                                                    const BiffFormulaContext& context,
                                                    bool shared) {
  auto compiled = compile_biff12_formula(tokens, extra, context, shared);
  if (!compiled) return std::nullopt;
  return compiled->at(row, col);
}

BiffFormulaContext BiffLinkTable::context() const {
  BiffFormulaContext context;
  context.sheet_prefix = [this](std::uint16_t ixti) -> std::optional<std::string> {
    if (ixti >= extern_sheets.size()) return std::nullopt;
    const auto& x = extern_sheets[ixti];
    if (x.book >= books.size()) return std::nullopt;
    // Another workbook: the bracket makes the conversion drop the formula.
    if (books[x.book].kind != BookKind::self) return fmt::format("[{}]Sheet1!", x.book);
    auto name = [&](std::int64_t tab) -> std::optional<std::string> {
      if (tab < 0 || tab >= static_cast<std::int64_t>(sheet_names.size())) return std::nullopt;
      const auto& name = sheet_names[static_cast<std::size_t>(tab)];
      return name.empty() ? std::nullopt : std::optional<std::string>(name);
    };
    auto first = name(x.first);
    auto last = name(x.last);
    if (!first || !last) return std::nullopt;
    if (*first == *last) return quote_sheet_name(*first) + "!";
    return quote_sheet_name(*first + ":" + *last) + "!";
  };
  context.name = [this](std::uint16_t index) -> std::optional<std::string> {
    if (index == 0 || index > defined_names.size() || defined_names[index - 1].empty()) {
      return std::nullopt;
    }
    return defined_names[index - 1];
  };
  context.extern_name = [this](std::uint16_t ixti,
                               std::uint16_t index) -> std::optional<std::string> {
    if (ixti >= extern_sheets.size() || extern_sheets[ixti].book >= books.size()) {
      return std::nullopt;
    }
    const auto& book = books[extern_sheets[ixti].book];
    if (book.kind != BookKind::self && book.kind != BookKind::addin) return std::nullopt;
    if (index == 0 || index > book.names.size()) return std::nullopt;
    return book.names[index - 1];
  };
  return context;
}

}  // namespace xlsx_engine
