// xlsb workbooks: the BIFF12 records of xl/workbook.bin, the shared strings,
// the cell formats (for dates) and each worksheet part, streamed with its
// inflation bounded by the size the entry declares.

#include <fmt/format.h>

#include <algorithm>

#include "xlsx_engine/convert/biff_formula.hpp"
#include "xlsx_engine/convert/le_bytes.hpp"
#include "xlsx_engine/convert/legacy_book.hpp"
#include "xlsx_engine/convert/xlsx_book.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"

namespace xlsx_engine {

namespace {

constexpr std::uint64_t kMetadataLimit = 64ull << 20;

// Pulls bytes from an entry on demand; never more than the entry declares.
class EntryBytes {
 public:
  explicit EntryBytes(ZipEntry entry) : entry_(std::move(entry)) {}
  // Ensures `n` bytes from the read position are buffered; false at the end.
  std::expected<bool, std::string> have(std::size_t n) {
    while (buffer_.size() - pos_ < n) {
      if (pos_ > (1u << 20)) {
        buffer_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[64 * 1024];
      auto got = entry_.read(chunk, sizeof chunk);
      if (!got) return std::unexpected(got.error().message);
      if (*got == 0) return false;
      read_ += *got;
      if (read_ > entry_.declared_size()) {
        return std::unexpected("the part inflates past the size it declares");
      }
      buffer_.append(chunk, *got);
    }
    return true;
  }
  std::string_view take(std::size_t n) {
    auto v = std::string_view(buffer_).substr(pos_, n);
    pos_ += n;
    return v;
  }
  std::uint8_t peek(std::size_t at) const { return static_cast<std::uint8_t>(buffer_[pos_ + at]); }
  bool at_end() const { return pos_ >= buffer_.size(); }

 private:
  ZipEntry entry_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::uint64_t read_ = 0;
};

struct Record {
  std::uint32_t type;
  std::string_view body;
};

// The next record, none at the end of the part, or the reason it cannot be read.
std::expected<std::optional<Record>, std::string> next_record(EntryBytes& in) {
  auto more = in.have(1);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  std::uint32_t values[2] = {0, 0};
  const std::size_t widths[2] = {2, 4};
  for (int part = 0; part < 2; ++part) {
    for (std::size_t k = 0;; ++k) {
      if (k == widths[part]) return std::unexpected("a record header is longer than it may be");
      auto ok = in.have(1);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected("the part ends inside a record header");
      const auto byte = in.take(1)[0];
      values[part] |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * k);
      if (!(byte & 0x80)) break;
    }
  }
  auto ok = in.have(values[1]);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected("a record runs past the end of its part");
  return Record{values[0], in.take(values[1])};
}

// An XLWideString at `at`: its text and the position after it, or none when it runs past the body.
std::optional<std::pair<std::string, std::size_t>> wide_string(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return std::nullopt;
  const std::uint64_t count = u32(b, at);
  if (count == 0xFFFFFFFF) return std::pair{std::string(), at + 4};  // the nullable form's null
  if (at + 4 + count * 2 > b.size()) return std::nullopt;
  std::u16string units(count, u'\0');
  for (std::size_t i = 0; i < count; ++i) units[i] = static_cast<char16_t>(u16(b, at + 4 + 2 * i));
  return std::pair{utf16_to_utf8(units), at + 4 + static_cast<std::size_t>(count) * 2};
}

std::expected<EntryBytes, std::string> open_part(Archive& archive, const std::string& name) {
  auto entry = open_entry_by_name(archive, name);
  if (!entry) return std::unexpected(entry.error().message);
  return EntryBytes(std::move(*entry));
}

struct SheetTarget {
  std::string name;
  std::string part;
};

// A shared or array formula record: the range it covers and its parsed formula, decompiled
// once when a cell first points at it.
struct SharedFormula {
  std::uint32_t first_row, last_row, first_col, last_col;
  std::string tokens, extra;
  bool array;
  std::optional<std::optional<BiffFormulaTemplate>> compiled = std::nullopt;
};

// A formula cell whose tokens only point at the shared or array formula of an anchor row.
struct FormulaReference {
  std::uint32_t row, col, anchor_row;
};

// The parsed formula at `pos`: token byte count, tokens, extra byte count, extra bytes. None
// when the token list or the extra bytes it declares run past the record.
std::optional<std::pair<std::string_view, std::string_view>> parsed_formula(std::string_view b,
                                                                            std::size_t pos) {
  if (pos + 4 > b.size()) return std::nullopt;
  const std::uint64_t cce = u32(b, pos);
  pos += 4;
  if (pos + cce > b.size()) return std::nullopt;
  const auto tokens = b.substr(pos, cce);
  pos += cce;
  if (pos + 4 > b.size()) return std::pair{tokens, std::string_view()};
  const std::uint64_t cb = u32(b, pos);
  pos += 4;
  if (pos + cb > b.size()) return std::nullopt;
  return std::pair{tokens, b.substr(pos, cb)};
}

class XlsbBook final : public LegacyBook {
 public:
  XlsbBook(Archive archive, std::vector<SheetTarget> sheets, BiffLinkTable links,
           std::vector<std::shared_ptr<const std::string>> strings, std::vector<bool> date_styles,
           bool date1904)
      : archive_(std::move(archive)),
        targets_(std::move(sheets)),
        links_(std::move(links)),
        context_(links_.context()),
        strings_(std::move(strings)),
        date_styles_(std::move(date_styles)),
        date1904_(date1904) {
    for (const auto& t : targets_) names_.push_back(t.name);
  }
  XlsbBook(const XlsbBook&) = delete;  // the formula context points into links_
  XlsbBook& operator=(const XlsbBook&) = delete;
  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<LegacySheet, std::string> read_sheet(std::size_t index) override {
    if (index >= targets_.size()) return std::unexpected("no such sheet");
    const auto& part = targets_[index].part;
    auto in = open_part(archive_, part);
    if (!in) return std::unexpected(fmt::format("{}: {}", part, in.error()));
    LegacySheet sheet;
    std::vector<SharedFormula> shared;
    std::vector<FormulaReference> references;
    std::uint32_t row = 0, next_col = 0;
    std::uint64_t text = 0;  // the sheet's spending from the conversion budget
    std::optional<std::string> refused;
    // Counts a cell's value or formula against the budget; false once it is spent.
    auto spend = [&](std::uint64_t bytes, const std::string* shared = nullptr) {
      if (auto why = budget_.spend(text, bytes, 1, shared)) refused = std::string(*why);
      return !refused;
    };
    while (true) {
      auto record = next_record(*in);
      if (!record) return std::unexpected(fmt::format("{}: {}", part, record.error()));
      if (!*record) break;
      const auto& [type, b] = **record;
      if (type == 426 || type == 427) {  // array formula (with a flags byte), shared formula
        const std::size_t at = type == 426 ? 17 : 16;
        auto formula = b.size() >= at ? parsed_formula(b, at) : std::nullopt;
        if (!formula) {
          sheet.formulas_readable = false;
          continue;
        }
        shared.push_back({u32(b, 0), u32(b, 4), u32(b, 8), u32(b, 12), std::string(formula->first),
                          std::string(formula->second), type == 426});
        continue;
      }
      if (type == 0) {  // row header
        if (b.size() >= 4) row = u32(b, 0);
        next_col = 0;
        continue;
      }
      // Cells 1-11 carry their column; the short forms 12-18 sit one column after the last cell.
      if (type < 1 || type > 18) continue;
      const bool short_form = type >= 12;
      const std::size_t at = short_form ? 4 : 8;
      if (b.size() < at) continue;
      const std::uint32_t col = short_form ? next_col : u32(b, 0);
      const std::uint32_t style = u32(b, short_form ? 0 : 4) & 0xFFFFFF;
      next_col = col + 1;
      if (row >= 1048576 || col >= 16384) continue;
      auto number = [&](double v) -> LegacyValue {
        if (style < date_styles_.size() && date_styles_[style]) {
          return DateTimeSerial{date1904_ ? v + kDate1904Offset : v};
        }
        return v;
      };
      // The short forms number like their long ones, 12 for 1 (blank) through 18 for 7.
      const std::uint32_t kind = short_form ? type - 11 : type;
      LegacyValue value;
      switch (kind) {
        case 2:
          if (b.size() >= at + 4) value = number(rk_number(u32(b, at)));
          break;
        case 3:
        case 11:
          if (b.size() >= at + 1) {
            value = CellErrorText{std::string(biff_error_text(static_cast<std::uint8_t>(b[at])))};
          }
          break;
        case 4:
        case 10:
          if (b.size() >= at + 1) value = b[at] != 0;
          break;
        case 5:
        case 9:
          if (b.size() >= at + 8) value = number(f64(b, at));
          break;
        case 6:
        case 8:
          if (auto text = wide_string(b, at)) value = std::move(text->first);
          break;
        case 7:
          if (b.size() >= at + 4 && u32(b, at) < strings_.size()) {
            value = SharedText{strings_[u32(b, at)]};
          }
          break;
        default:
          break;
      }
      if (!std::holds_alternative<std::monostate>(value)) {
        std::uint64_t bytes = 0;
        const std::string* shared = nullptr;
        if (const auto* t = std::get_if<std::string>(&value)) bytes = t->size();
        if (const auto* t = std::get_if<SharedText>(&value)) shared = t->text.get();
        if (!spend(bytes, shared)) return std::unexpected(std::move(*refused));
        sheet.cells.push_back({row, col, std::move(value)});
      }
      if (kind >= 8 && kind <= 11) {
        const auto before = sheet.formulas.size();
        read_formula(kind, b, at, row, col, sheet, references);
        if (sheet.formulas.size() > before && !counted_formula(sheet, spend)) {
          return std::unexpected(std::move(*refused));
        }
      }
    }
    if (!resolve_references(shared, references, sheet, spend)) {
      return std::unexpected(std::move(*refused));
    }
    return sheet;
  }

  // Spends for the formula just added to the sheet; false once the budget is spent.
  template <class Spend>
  static bool counted_formula(LegacySheet& sheet, Spend& spend) {
    if (spend(sheet.formulas.back().text.size())) return true;
    sheet.formulas.pop_back();
    return false;
  }

  // A cell of a shared range takes the range's formula with its relative parts moved to the
  // cell; an array formula is written on its anchor cell only. False once the budget is spent.
  template <class Spend>
  bool resolve_references(std::vector<SharedFormula>& shared,
                          const std::vector<FormulaReference>& references, LegacySheet& sheet,
                          Spend& spend) const {
    auto anchor = [](const SharedFormula& f) { return std::pair{f.first_row, f.first_col}; };
    std::sort(shared.begin(), shared.end(), [&](const SharedFormula& a, const SharedFormula& b) {
      return anchor(a) < anchor(b);
    });
    for (const auto& ref : references) {
      // Ranges anchored on one row do not overlap: the last one starting at or left of the cell
      // is the only one that can hold it.
      auto it = std::upper_bound(shared.begin(), shared.end(), std::pair{ref.anchor_row, ref.col},
                                 [&](const std::pair<std::uint32_t, std::uint32_t>& key,
                                     const SharedFormula& f) { return key < anchor(f); });
      if (it == shared.begin()) continue;
      auto& f = *--it;
      if (f.first_row != ref.anchor_row || ref.row < f.first_row || ref.row > f.last_row ||
          ref.col > f.last_col) {
        continue;
      }
      if (f.array && (ref.row != f.first_row || ref.col != f.first_col)) continue;
      if (!f.compiled) f.compiled = compile_biff12_formula(f.tokens, f.extra, context_, !f.array);
      if (!*f.compiled) continue;
      auto text = (*f.compiled)->at(ref.row, ref.col);
      if (!text) continue;
      sheet.formulas.push_back({ref.row, ref.col, std::move(*text)});
      if (!counted_formula(sheet, spend)) return false;
    }
    return true;
  }

  // After the cached value: 16-bit flags, then the parsed formula (token byte count,
  // tokens, extra byte count, extra bytes). A token list that cannot be printed drops
  // the formula; one that runs past the record makes the sheet's formulas unreadable.
  void read_formula(std::uint32_t kind, std::string_view b, std::size_t at, std::uint32_t row,
                    std::uint32_t col, LegacySheet& sheet,
                    std::vector<FormulaReference>& references) const {
    std::size_t pos = at;
    if (kind == 8) {
      auto text = wide_string(b, at);
      if (!text) {
        sheet.formulas_readable = false;
        return;
      }
      pos = text->second;
    } else {
      pos += kind == 9 ? 8 : 1;
    }
    auto formula = parsed_formula(b, pos + 2);
    if (!formula) {
      sheet.formulas_readable = false;
      return;
    }
    const auto [tokens, extra] = *formula;
    if (tokens.size() == 5 && tokens[0] == 0x01) {  // the shared or array formula of a row
      references.push_back({row, col, u32(tokens, 1)});
      return;
    }
    auto text = decompile_biff12_formula(tokens, extra, row, col, context_);
    if (text) sheet.formulas.push_back({row, col, std::move(*text)});
  }

 private:
  Archive archive_;
  std::vector<SheetTarget> targets_;
  BiffLinkTable links_;
  BiffFormulaContext context_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const std::string>> strings_;  // each held once for its cells
  std::vector<bool> date_styles_;
  bool date1904_;
  ConversionBudget budget_;
};

// Runs `each` over every record of a metadata part; a missing part is empty.
template <class F>
std::expected<void, std::string> each_record(Archive& archive, const std::string& name, F&& each) {
  if (!archive.locate(name)) {
    auto probe = open_entry_by_name(archive, name);
    if (!probe) return {};
  }
  auto in = open_part(archive, name);
  if (!in) return std::unexpected(in.error());
  std::uint64_t total = 0;
  while (true) {
    auto record = next_record(*in);
    if (!record) return std::unexpected(fmt::format("{}: {}", name, record.error()));
    if (!*record) return {};
    total += (*record)->body.size();
    if (total > kMetadataLimit) return std::unexpected(fmt::format("{} is too large", name));
    each(**record);
  }
}

}  // namespace

LegacyOpenResult open_xlsb_book(const std::filesystem::path& path) {
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(archive.error().message);
  if (!archive->locate("xl/workbook.bin")) {
    return std::unexpected("not an xlsb package: xl/workbook.bin is missing");
  }
  auto rels = read_part_relationships(*archive, "xl/workbook.bin");
  if (!rels) return std::unexpected(std::move(rels.error().message));
  std::vector<SheetTarget> sheets;
  BiffLinkTable links;
  bool date1904 = false;
  std::string failure;
  auto read = each_record(*archive, "xl/workbook.bin", [&](const Record& r) {
    const auto& b = r.body;
    switch (r.type) {
      case 153:  // workbook properties
        if (b.size() >= 4) date1904 = u32(b, 0) & 1;
        return;
      case 355:  // another workbook, its details in an external-link part
        links.books.push_back({BiffLinkTable::BookKind::external, {}});
        return;
      case 357:  // this workbook
      case 358:
        links.books.push_back({BiffLinkTable::BookKind::self, {}});
        return;
      case 666:  // add-in functions
        links.books.push_back({BiffLinkTable::BookKind::addin, {}});
        return;
      case 362:  // extern-sheet entries: book, first and last sheet
        if (b.size() >= 4) {
          const std::size_t count = std::min<std::size_t>(u32(b, 0), (b.size() - 4) / 12);
          for (std::size_t k = 0; k < count; ++k) {
            const auto at = 4 + 12 * k;
            links.extern_sheets.push_back({u32(b, at), static_cast<std::int32_t>(u32(b, at + 4)),
                                           static_cast<std::int32_t>(u32(b, at + 8))});
          }
        }
        return;
      case 39: {  // defined name: flags, shortcut key, scope, then the name
        auto name = wide_string(b, 9);
        links.defined_names.push_back(name ? std::move(name->first) : std::string());
        return;
      }
      default:
        break;
    }
    if (r.type != 156) return;
    // Every bundle sheet takes a position that 3-D references count, listed or not.
    links.sheet_names.emplace_back();
    if (b.size() < 8) return;
    auto rel = wide_string(b, 8);
    if (!rel) return;
    auto name = wide_string(b, rel->second);
    if (!name) return;
    links.sheet_names.back() = name->first;
    auto it = rels->find(rel->first);
    if (it == rels->end()) return;
    if (!it->second.type.empty() && !it->second.type.ends_with("/worksheet")) return;
    auto part = resolve_relationship_target("xl/workbook.bin", it->second.target);
    if (!part) {
      failure = part.error().message;
      return;
    }
    sheets.push_back({std::move(name->first), std::move(*part)});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!failure.empty()) return std::unexpected(std::move(failure));

  std::vector<std::shared_ptr<const std::string>> strings;
  auto sst = each_record(*archive, "xl/sharedStrings.bin", [&](const Record& r) {
    if (r.type != 19 || r.body.size() < 5) return;
    auto s = wide_string(r.body, 1);
    strings.push_back(std::make_shared<const std::string>(s ? std::move(s->first) : std::string()));
  });
  if (!sst) return std::unexpected(std::move(sst.error()));

  std::map<std::uint32_t, std::string> codes;
  std::vector<std::uint16_t> cell_formats;
  bool in_cell_xfs = false;
  auto styles = each_record(*archive, "xl/styles.bin", [&](const Record& r) {
    if (r.type == 44 && r.body.size() >= 2) {
      if (auto code = wide_string(r.body, 2)) codes[u16(r.body, 0)] = std::move(code->first);
    } else if (r.type == 617) {
      in_cell_xfs = true;
    } else if (r.type == 618) {
      in_cell_xfs = false;
    } else if (r.type == 47 && in_cell_xfs && r.body.size() >= 4) {
      cell_formats.push_back(u16(r.body, 2));
    }
  });
  if (!styles) return std::unexpected(std::move(styles.error()));
  std::vector<bool> dates;
  for (auto id : cell_formats) {
    auto it = codes.find(id);
    dates.push_back(is_date_number_format(
        id, it == codes.end() ? std::nullopt : std::optional<std::string>(it->second)));
  }
  return std::make_unique<XlsbBook>(std::move(*archive), std::move(sheets), std::move(links),
                                    std::move(strings), std::move(dates), date1904);
}

}  // namespace xlsx_engine
