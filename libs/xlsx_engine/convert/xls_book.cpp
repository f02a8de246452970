// xls workbooks: the "Workbook" (BIFF8) or "Book" (BIFF5) stream of the
// compound file, read through libgsf, split into records once and walked
// for the values, formulas, merged cells and the extras (styles, widths,
// heights) of each worksheet.

#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

#include <mutex>
#include <set>
#include <unordered_map>

#include "xlsx_engine/convert/biff_formula.hpp"
#include "xlsx_engine/convert/escher.hpp"
#include "xlsx_engine/convert/le_bytes.hpp"
#include "xlsx_engine/convert/legacy_book.hpp"
#include "xlsx_engine/convert/legacy_styles.hpp"
#include "xlsx_engine/convert/xlsx_book.hpp"

namespace xlsx_engine {

namespace {

struct Record {
  std::size_t offset;  // of the header
  std::uint16_t type;
  std::string_view payload;
};

template <class T>
struct GObjectPtr {
  T* p = nullptr;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
};

// The workbook stream, or the reason there is none.
std::expected<std::pair<std::string, bool>, std::string> read_workbook_stream(
    const std::filesystem::path& path) {
  static std::once_flag init;
  std::call_once(init, [] { gsf_init(); });
  GError* error = nullptr;
  GObjectPtr<GsfInput> input{gsf_input_stdio_new(path.c_str(), &error)};
  if (!input.p) {
    std::string why = error ? error->message : "cannot open the file";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  if (gsf_input_size(input.p) < 512) return std::unexpected("not an OLE2 compound file");
  GObjectPtr<GsfInfile> ole{gsf_infile_msole_new(input.p, &error)};
  if (!ole.p) {
    if (error) g_error_free(error);
    return std::unexpected("not an OLE2 compound file");
  }
  bool biff5 = false;
  GObjectPtr<GsfInput> stream{gsf_infile_child_by_name(ole.p, "Workbook")};
  if (!stream.p) {
    stream.p = gsf_infile_child_by_name(ole.p, "Book");
    biff5 = true;
  }
  if (!stream.p) return std::unexpected("the compound file holds no workbook stream");
  const auto size = gsf_input_size(stream.p);
  if (size <= 0) return std::unexpected("the workbook stream is empty");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!gsf_input_read(stream.p, static_cast<std::size_t>(size),
                      reinterpret_cast<guint8*>(bytes.data()))) {
    return std::unexpected("the workbook stream cannot be read");
  }
  return std::pair{std::move(bytes), biff5};
}

std::vector<Record> split_records(std::string_view stream) {
  std::vector<Record> records;
  std::size_t offset = 0;
  while (offset + 4 <= stream.size()) {
    const auto type = u16(stream, offset);
    const std::size_t length = u16(stream, offset + 2);
    if (offset + 4 + length > stream.size()) break;
    records.push_back({offset, type, stream.substr(offset + 4, length)});
    offset += 4 + length;
  }
  return records;
}

// Characters of a record and its CONTINUE records; a string's characters
// resume after a CONTINUE boundary with a fresh option byte.
class ContinuedReader {
 public:
  ContinuedReader(const std::vector<Record>& records, std::size_t index) {
    segments_.push_back(records[index].payload);
    for (std::size_t i = index + 1; i < records.size() && records[i].type == 0x003C; ++i) {
      segments_.push_back(records[i].payload);
    }
  }
  bool read(std::size_t n, std::string& out) {
    while (n > 0) {
      if (!next_segment_if_done()) return false;
      const auto take = std::min(n, segments_[seg_].size() - pos_);
      out.append(segments_[seg_].substr(pos_, take));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  std::optional<std::uint8_t> byte() {
    std::string b;
    if (!read(1, b)) return std::nullopt;
    return static_cast<std::uint8_t>(b[0]);
  }
  std::optional<std::uint16_t> word() {
    std::string b;
    if (!read(2, b)) return std::nullopt;
    return u16(b, 0);
  }
  std::optional<std::uint32_t> dword() {
    std::string b;
    if (!read(4, b)) return std::nullopt;
    return u32(b, 0);
  }
  bool skip(std::size_t n) {
    std::string sink;
    return read(n, sink);
  }
  // An XLUnicodeRichExtendedString body after its character count.
  std::optional<std::string> string(std::size_t count) {
    auto options = byte();
    if (!options) return std::nullopt;
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    if (*options & 0x08) {
      auto r = word();
      if (!r) return std::nullopt;
      runs = *r;
    }
    if (*options & 0x04) {
      auto e = dword();
      if (!e) return std::nullopt;
      ext = *e;
    }
    bool wide = *options & 1;
    std::u16string units;
    units.reserve(count);
    while (units.size() < count) {
      if (pos_ >= segments_[seg_].size()) {
        // The characters continue in the next record, which starts with its own option byte.
        if (seg_ + 1 >= segments_.size()) return std::nullopt;
        ++seg_;
        pos_ = 0;
        auto o = byte();
        if (!o) return std::nullopt;
        wide = *o & 1;
      }
      const auto& s = segments_[seg_];
      if (wide) {
        if (s.size() - pos_ < 2) return std::nullopt;
        units += static_cast<char16_t>(u16(s, pos_));
        pos_ += 2;
      } else {
        units += static_cast<char16_t>(static_cast<std::uint8_t>(s[pos_]));
        ++pos_;
      }
    }
    if (!skip(static_cast<std::size_t>(runs) * 4) || !skip(ext)) return std::nullopt;
    return utf16_to_utf8(units);
  }

 private:
  bool next_segment_if_done() {
    while (pos_ >= segments_[seg_].size()) {
      if (seg_ + 1 >= segments_.size()) return false;
      ++seg_;
      pos_ = 0;
    }
    return true;
  }
  std::vector<std::string_view> segments_;
  std::size_t seg_ = 0;
  std::size_t pos_ = 0;
};

// A string body from its option byte on within one payload; empty when it runs past the end.
std::string decode_biff_string(std::string_view bytes, std::size_t count) {
  if (bytes.empty()) return {};
  const auto options = static_cast<std::uint8_t>(bytes[0]);
  std::size_t header = 1 + ((options & 0x08) ? 2 : 0) + ((options & 0x04) ? 4 : 0);
  const bool wide = options & 1;
  if (header + count * (wide ? 2 : 1) > bytes.size()) return {};
  std::u16string units;
  units.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    units += wide ? static_cast<char16_t>(u16(bytes, header + 2 * i))
                  : static_cast<char16_t>(static_cast<std::uint8_t>(bytes[header + i]));
  }
  return utf16_to_utf8(units);
}

// BIFF5 text: single bytes, taken as Latin-1.
std::string latin1(std::string_view bytes) {
  std::u16string units;
  for (char c : bytes) units += static_cast<char16_t>(static_cast<std::uint8_t>(c));
  return utf16_to_utf8(units);
}

struct SheetEntry {
  std::string name;
  std::uint32_t position;
  std::uint8_t kind;
};

struct PendingFormula {
  std::uint32_t row, col;
  std::string_view tokens, extra;
  bool shared_ref = false;  // a ptgExp pointing at (anchor_row, anchor_col)
  std::uint32_t anchor_row = 0, anchor_col = 0;
};

struct SheetState {
  LegacySheet data;
  std::optional<std::string> error;  // the budget's refusal; the sheet then keeps nothing
  std::uint64_t text = 0;            // spent from the conversion budget
  std::vector<PendingFormula> formulas;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::string_view, std::string_view>>
      shared;  // anchor -> (tokens, extra) of SHRFMLA and ARRAY records
  std::set<std::pair<std::uint32_t, std::uint32_t>> arrays;  // anchors of ARRAY records
  std::vector<ColumnInfo> columns;
  std::vector<ColumnStyle> column_styles;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> row_styles;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>> cell_styles;
  std::vector<std::tuple<std::uint32_t, std::uint16_t, bool>> row_heights;
  std::string drawing;  // MSODRAWING payloads with their CONTINUE records
};

class XlsBook final : public LegacyBook {
 public:
  const std::vector<std::string>& sheet_names() const override { return names_; }
  std::expected<LegacySheet, std::string> read_sheet(std::size_t index) override {
    if (index >= sheets_.size()) return std::unexpected("no such sheet");
    return std::move(sheets_[index]);
  }
  const BookExtras* extras() const override { return &extras_; }

  std::vector<std::string> names_;
  std::vector<std::expected<LegacySheet, std::string>> sheets_;
  BookExtras extras_;
};

class BiffWalker {
 public:
  BiffWalker(std::string stream, bool biff5) : stream_(std::move(stream)), biff5_(biff5) {}

  LegacyOpenResult run() {
    records_ = split_records(stream_);
    if (records_.empty() || records_[0].type != 0x0809) {
      return std::unexpected("the workbook stream does not start with a BOF record");
    }
    // First pass: the sheet list.
    for (const auto& r : records_) {
      if (r.type == 0x002F) return std::unexpected("the workbook is encrypted");
      if (r.type != 0x0085 || r.payload.size() < 8) continue;
      SheetEntry s{{}, u32(r.payload, 0), static_cast<std::uint8_t>(r.payload[5])};
      const std::size_t count = static_cast<std::uint8_t>(r.payload[6]);
      s.name = biff5_ ? latin1(r.payload.substr(7, count))
                      : decode_biff_string(r.payload.substr(7), count);
      all_sheets_.push_back(std::move(s));
    }
    states_.resize(all_sheets_.size());
    // Extras follow the sheet of the last BOF (an embedded chart's BOF leaves none);
    // values and merged cells follow the worksheet through its embedded substreams.
    constexpr std::size_t kNone = SIZE_MAX;
    std::size_t current = kNone, values = kNone, depth = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const auto& r = records_[i];
      if (r.type == 0x0809) {
        current = kNone;
        for (std::size_t k = 0; k < all_sheets_.size(); ++k) {
          if (all_sheets_[k].position == r.offset) {
            current = k;
            break;
          }
        }
        if (current != kNone) {
          values = current;
          depth = 0;
        } else if (values != kNone) {
          ++depth;
        }
        continue;
      }
      if (r.type == 0x000A && values != kNone) {
        if (depth == 0) {
          values = kNone;
        } else {
          --depth;
        }
        continue;
      }
      const bool in_values = values != kNone && depth == 0;
      if (in_values || current != kNone) {
        sheet_record(i, in_values ? &states_[values] : nullptr,
                     current != kNone ? &states_[current] : nullptr);
      }
      if (current == kNone) workbook_record(i);
    }
    return finish();
  }

 private:
  void workbook_record(std::size_t i) {
    const auto& r = records_[i];
    const auto p = r.payload;
    switch (r.type) {
      case 0x0022:
        if (p.size() >= 2) date1904_ = u16(p, 0) == 1;
        break;
      case 0x00EB:
        drawing_group_ += record_with_continues(i);
        break;
      case 0x00FC:
        read_sst(i);
        break;
      case 0x0031:
        if (p.size() >= 16) {
          LegacyFont f;
          f.height = u16(p, 0);
          f.italic = p[2] & 0x02;
          f.strike = p[2] & 0x08;
          f.color = u16(p, 4);
          f.bold = u16(p, 6) > 699;
          f.escapement = u16(p, 8);
          f.underline = static_cast<std::uint8_t>(p[10]);
          f.name = biff5_ ? latin1(p.substr(15, static_cast<std::uint8_t>(p[14])))
                          : decode_biff_string(p.substr(15), static_cast<std::uint8_t>(p[14]));
          styles_.fonts.push_back(std::move(f));
        }
        break;
      case 0x00E0:
        if (p.size() >= 20) styles_.formats.push_back(read_xf(p));
        break;
      case 0x041E:
        if (p.size() >= 5) {
          styles_.number_formats[u16(p, 0)] =
              biff5_ ? latin1(p.substr(3, static_cast<std::uint8_t>(p[2])))
                     : decode_biff_string(p.substr(4), u16(p, 2));
        }
        break;
      case 0x0092:
        if (p.size() >= 2) {
          std::vector<RgbColor> colors;
          const std::size_t count = std::min<std::size_t>(u16(p, 0), (p.size() - 2) / 4);
          for (std::size_t k = 0; k < count; ++k) {
            colors.push_back({static_cast<std::uint8_t>(p[2 + 4 * k]),
                              static_cast<std::uint8_t>(p[3 + 4 * k]),
                              static_cast<std::uint8_t>(p[4 + 4 * k])});
          }
          if (!colors.empty()) styles_.palette = std::move(colors);
        }
        break;
      case 0x01AE:  // SUPBOOK
        if (p.size() >= 4) {
          const auto cch = u16(p, 2);
          BiffLinkTable::Book book;
          book.kind = cch == 0x0401   ? BiffLinkTable::BookKind::self
                      : cch == 0x3A01 ? BiffLinkTable::BookKind::addin
                                      : BiffLinkTable::BookKind::external;
          links_.books.push_back(std::move(book));
        }
        break;
      case 0x0023:  // EXTERNNAME
        if (!links_.books.empty() && p.size() >= 7) {
          const std::size_t count = static_cast<std::uint8_t>(p[6]);
          links_.books.back().names.push_back(decode_biff_string(p.substr(7), count));
        }
        break;
      case 0x0017:  // EXTERNSHEET
        if (!biff5_ && p.size() >= 2) {
          const std::size_t count = std::min<std::size_t>(u16(p, 0), (p.size() - 2) / 6);
          for (std::size_t k = 0; k < count; ++k) {
            links_.extern_sheets.push_back(
                {u16(p, 2 + 6 * k), u16(p, 4 + 6 * k), u16(p, 6 + 6 * k)});
          }
        }
        break;
      case 0x0018:  // NAME
        if (p.size() >= 15) {
          const auto options = u16(p, 0);
          const std::size_t count = static_cast<std::uint8_t>(p[3]);
          std::string name = decode_biff_string(p.substr(14), count);
          if ((options & 0x20) && !name.empty()) {
            static constexpr std::string_view kBuiltin[] = {
                "Consolidate_Area", "Auto_Open",      "Auto_Close",    "Extract",
                "Database",         "Criteria",       "Print_Area",    "Print_Titles",
                "Recorder",         "Data_Form",      "Auto_Activate", "Auto_Deactivate",
                "Sheet_Title",      "_FilterDatabase"};
            const auto code = static_cast<std::uint8_t>(name[0]);
            name =
                code < std::size(kBuiltin) ? "_xlnm." + std::string(kBuiltin[code]) : std::string();
          }
          links_.defined_names.push_back(std::move(name));
        }
        break;
      default:
        break;
    }
  }

  std::string record_with_continues(std::size_t i) const {
    std::string out(records_[i].payload);
    for (std::size_t k = i + 1; k < records_.size() && records_[k].type == 0x003C; ++k) {
      out += records_[k].payload;
    }
    return out;
  }

  static LegacyCellFormat read_xf(std::string_view p) {
    LegacyCellFormat x;
    auto b = [&](std::size_t at) { return static_cast<std::uint8_t>(p[at]); };
    x.font = u16(p, 0);
    x.number_format = u16(p, 2);
    x.locked = b(4) & 1;
    x.hidden = (b(4) >> 1) & 1;
    x.is_style = b(4) & 0x04;
    x.horizontal = b(6) & 0x07;
    x.wrap = b(6) & 0x08;
    x.vertical = (b(6) >> 4) & 0x07;
    x.rotation = b(7);
    x.indent = b(8) & 0x0F;
    x.shrink_to_fit = b(8) & 0x10;
    x.left.style = b(10) & 0x0F;
    x.right.style = b(10) >> 4;
    x.top.style = b(11) & 0x0F;
    x.bottom.style = b(11) >> 4;
    const auto w = u16(p, 12);
    x.left.color = w & 0x7F;
    x.right.color = (w >> 7) & 0x7F;
    x.diagonal_down = w & 0x4000;
    x.diagonal_up = w & 0x8000;
    const auto d = u32(p, 14);
    x.top.color = d & 0x7F;
    x.bottom.color = (d >> 7) & 0x7F;
    x.diagonal.color = (d >> 14) & 0x7F;
    x.diagonal.style = (d >> 21) & 0x0F;
    x.pattern = static_cast<std::uint8_t>(d >> 26);
    const auto f = u16(p, 18);
    x.fill_foreground = f & 0x7F;
    x.fill_background = (f >> 7) & 0x7F;
    return x;
  }

  void read_sst(std::size_t i) {
    ContinuedReader reader(records_, i);
    if (!reader.skip(4)) return;
    auto unique = reader.dword();
    if (!unique) return;
    sst_.reserve(std::min<std::uint32_t>(*unique, 1u << 20));
    for (std::uint32_t k = 0; k < *unique; ++k) {
      auto count = reader.word();
      if (!count) return;
      auto s = reader.string(*count);
      if (!s) return;
      sst_.push_back(std::make_shared<const std::string>(std::move(*s)));
    }
  }

  void add_style(SheetState& s, std::string_view p) {
    s.cell_styles.emplace_back(u16(p, 0), u16(p, 2), u16(p, 4));
  }

  void add_value(SheetState& s, std::string_view p, LegacyValue v) {
    const std::uint32_t row = u16(p, 0), col = u16(p, 2);
    const std::uint16_t xf = u16(p, 4);
    if (const double* n = std::get_if<double>(&v); n && is_date_xf(xf)) {
      v = DateTimeSerial{date1904_ ? *n + kDate1904Offset : *n};
    }
    keep(s, {row, col, std::move(v)});
  }

  // A value cell, counted against the conversion's budget; past it the sheet fails.
  void keep(SheetState& s, LegacyCell cell) {
    std::uint64_t text = 0;
    const std::string* shared = nullptr;
    if (const auto* t = std::get_if<std::string>(&cell.value)) text = t->size();
    if (const auto* t = std::get_if<SharedText>(&cell.value)) shared = t->text.get();
    if (spend(s, text, shared)) s.data.cells.push_back(std::move(cell));
  }

  // A shared string counts once for the workbook, which writes it once.
  bool spend(SheetState& s, std::uint64_t text, const std::string* shared = nullptr) {
    if (s.error) return false;
    if (auto refused = budget_.spend(s.text, text, 1, shared)) {
      s.error = std::string(*refused);
      s.data = {};
      s.formulas = {};
      s.shared = {};
      return false;
    }
    return true;
  }

  bool is_date_xf(std::uint16_t xf) {
    if (xf >= styles_.formats.size()) return false;
    const auto id = styles_.formats[xf].number_format;
    auto it = date_cache_.find(id);
    if (it != date_cache_.end()) return it->second;
    std::optional<std::string> code;
    if (auto c = styles_.number_formats.find(id); c != styles_.number_formats.end())
      code = c->second;
    const bool date = is_date_number_format(id, code);
    date_cache_[id] = date;
    return date;
  }

  // `v` takes the values, formulas and merges, `x` the styles, widths and heights.
  void sheet_record(std::size_t i, SheetState* v, SheetState* x) {
    const auto& r = records_[i];
    const auto p = r.payload;
    switch (r.type) {
      case 0x0203:  // NUMBER
        if (v && p.size() >= 14) add_value(*v, p, f64(p, 6));
        if (x && p.size() >= 6) add_style(*x, p);
        break;
      case 0x027E:  // RK
        if (v && p.size() >= 10) add_value(*v, p, rk_number(u32(p, 6)));
        if (x && p.size() >= 6) add_style(*x, p);
        break;
      case 0x00FD:  // LABELSST
        if (p.size() >= 10) {
          const auto index = u32(p, 6);
          if (index < sst_.size())
            if (v) add_value(*v, p, SharedText{sst_[index]});
        }
        if (x && p.size() >= 6) add_style(*x, p);
        break;
      case 0x0204:  // LABEL
      case 0x00D6:  // RSTRING
        if (p.size() >= 8) {
          const std::size_t count = u16(p, 6);
          std::string text = biff5_ ? (p.size() >= 8 + count ? latin1(p.substr(8, count)) : "")
                                    : decode_biff_string(p.substr(8), count);
          if (v) add_value(*v, p, std::move(text));
        }
        if (x && p.size() >= 6) add_style(*x, p);
        break;
      case 0x0205:  // BOOLERR
        if (p.size() >= 8) {
          if (p[7]) {
            if (v)
              add_value(
                  *v, p,
                  CellErrorText{std::string(biff_error_text(static_cast<std::uint8_t>(p[6])))});
          } else {
            if (v) add_value(*v, p, p[6] != 0);
          }
        }
        if (x && p.size() >= 6) add_style(*x, p);
        break;
      case 0x0201:  // BLANK
        if (x && p.size() >= 6) add_style(*x, p);
        break;
      case 0x00EC:  // MSODRAWING
        if (x) x->drawing += record_with_continues(i);
        break;
      case 0x00BD:  // MULRK
        if (p.size() >= 12) {
          const std::uint32_t row = u16(p, 0), first = u16(p, 2);
          const std::size_t n = (p.size() - 6) / 6;
          for (std::size_t k = 0; k < n; ++k) {
            const auto at = 4 + 6 * k;
            const auto xf = u16(p, at);
            if (x) x->cell_styles.emplace_back(row, first + k, xf);
            const double number = rk_number(u32(p, at + 2));
            LegacyValue value = number;
            if (is_date_xf(xf)) {
              value = DateTimeSerial{date1904_ ? number + kDate1904Offset : number};
            }
            if (v) keep(*v, {row, static_cast<std::uint32_t>(first + k), value});
          }
        }
        break;
      case 0x00BE:  // MULBLANK
        if (p.size() >= 8) {
          const std::uint32_t row = u16(p, 0), first = u16(p, 2);
          const std::size_t n = ((p.size() & ~std::size_t{1}) - 6) / 2;
          for (std::size_t k = 0; k < n; ++k) {
            if (x) x->cell_styles.emplace_back(row, first + k, u16(p, 4 + 2 * k));
          }
        }
        break;
      case 0x0006:  // FORMULA
        if (x && p.size() >= 6) add_style(*x, p);
        if (v && p.size() >= 22 && !v->error) read_formula(i, *v);
        break;
      case 0x04BC:  // SHRFMLA
        if (v && p.size() >= 10) {
          const std::uint32_t r1 = u16(p, 0), c1 = static_cast<std::uint8_t>(p[4]);
          const std::size_t cce = u16(p, 8);
          if (10 + cce <= p.size()) v->shared[{r1, c1}] = {p.substr(10, cce), p.substr(10 + cce)};
        }
        break;
      case 0x0221:  // ARRAY
        if (v && p.size() >= 14) {
          const std::uint32_t r1 = u16(p, 0), c1 = static_cast<std::uint8_t>(p[4]);
          const std::size_t cce = u16(p, 12);
          if (14 + cce <= p.size()) {
            v->shared[{r1, c1}] = {p.substr(14, cce), p.substr(14 + cce)};
            v->arrays.insert({r1, c1});
          }
        }
        break;
      case 0x00E5:  // MERGEDCELLS
        if (v && p.size() >= 2) {
          const std::size_t n = std::min<std::size_t>(u16(p, 0), (p.size() - 2) / 8);
          for (std::size_t k = 0; k < n; ++k) {
            const auto at = 2 + 8 * k;
            MergedRegion m{u16(p, at), u16(p, at + 4), u16(p, at + 2), u16(p, at + 6)};
            if (m.last_row >= m.first_row && m.last_column >= m.first_column) {
              v->data.merged.push_back(m);
            }
          }
        }
        break;
      case 0x007D:  // COLINFO
        if (x && p.size() >= 6) {
          x->columns.push_back({u16(p, 0), u16(p, 2), u16(p, 4)});
          if (p.size() >= 8) {
            const auto xf = u16(p, 6);
            if (xf != 0 && xf != 15) x->column_styles.push_back({u16(p, 0), u16(p, 2), xf});
          }
        }
        break;
      case 0x0208:  // ROW
        if (x && p.size() >= 14) {
          const std::uint32_t row = u16(p, 0);
          const auto height = u16(p, 6);
          const auto options = static_cast<std::uint8_t>(p[12]);
          if (height != 0) x->row_heights.emplace_back(row, height, (options & 0x40) != 0);
          if (p.size() >= 16 && (options & 0x80)) {
            const std::uint16_t xf = u16(p, 14) & 0x0FFF;
            if (xf != 15) x->row_styles.emplace_back(row, xf);
          }
        }
        break;
      default:
        break;
    }
  }

  void read_formula(std::size_t i, SheetState& s) {
    const auto p = records_[i].payload;
    const std::uint32_t row = u16(p, 0), col = u16(p, 2);
    // The cached result.
    if (u16(p, 12) == 0xFFFF) {
      switch (static_cast<std::uint8_t>(p[6])) {
        case 0: {  // a string in the STRING record that follows
          for (std::size_t k = i + 1; k < records_.size(); ++k) {
            const auto t = records_[k].type;
            if (t == 0x0207) {
              const auto sp = records_[k].payload;
              if (biff5_) {
                if (sp.size() >= 2 && sp.size() >= 2u + u16(sp, 0)) {
                  keep(s, {row, col, latin1(sp.substr(2, u16(sp, 0)))});
                }
              } else if (sp.size() >= 3) {
                ContinuedReader reader(records_, k);
                auto count = reader.word();
                auto text = count ? reader.string(*count) : std::nullopt;
                if (text) keep(s, {row, col, std::move(*text)});
              }
              break;
            }
            if (t != 0x04BC && t != 0x0221 && t != 0x0236) break;
          }
          break;
        }
        case 1:
          keep(s, {row, col, p[8] != 0});
          break;
        case 2:
          keep(s, {row, col,
                   CellErrorText{std::string(biff_error_text(static_cast<std::uint8_t>(p[8])))}});
          break;
        case 3:
          keep(s, {row, col, std::string()});
          break;
        default:
          break;
      }
    } else {
      add_value(s, p, f64(p, 6));
    }
    if (biff5_) return;  // BIFF5 tokens are not decompiled
    const std::size_t cce = u16(p, 20);
    if (22 + cce > p.size()) {
      s.data.formulas_readable = false;
      return;
    }
    PendingFormula f{row, col, p.substr(22, cce), p.substr(22 + cce)};
    if (cce == 5 && p[22] == 0x01) {
      f.shared_ref = true;
      f.anchor_row = u16(p, 23);
      f.anchor_col = u16(p, 25);
    }
    s.formulas.push_back(f);
  }

  LegacyOpenResult finish() {
    auto book = std::make_unique<XlsBook>();
    for (const auto& sheet : all_sheets_) links_.sheet_names.push_back(sheet.name);
    const auto context = links_.context();

    std::size_t default_format = 0;
    while (default_format < styles_.formats.size() && styles_.formats[default_format].is_style) {
      ++default_format;
    }
    if (default_format == styles_.formats.size()) default_format = 0;
    const std::size_t format_count = styles_.formats.size();

    const auto pictures = collect_blip_stores(drawing_group_);
    std::map<std::uint32_t, std::string> media_names;
    for (std::size_t k = 0; k < all_sheets_.size(); ++k) {
      if (all_sheets_[k].kind != 0) continue;  // charts, macro sheets and modules are not listed
      auto& s = states_[k];
      // A shared formula is decompiled once, then written out for each of its cells.
      std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<BiffFormulaTemplate>>
          compiled;
      for (const auto& f : s.formulas) {
        std::optional<std::string> text;
        if (f.shared_ref) {
          const std::pair anchor{f.anchor_row, f.anchor_col};
          auto it = s.shared.find(anchor);
          if (it == s.shared.end()) continue;
          // An array formula is written on its anchor cell only.
          if ((f.row != f.anchor_row || f.col != f.anchor_col) && s.arrays.contains(anchor)) {
            continue;
          }
          auto [at, fresh] = compiled.try_emplace(anchor);
          if (fresh)
            at->second = compile_biff8_formula(it->second.first, it->second.second, context);
          if (at->second) text = at->second->at(f.row, f.col);
        } else {
          text = decompile_biff8_formula(f.tokens, f.extra, f.row, f.col, context);
        }
        if (!text) continue;
        if (!spend(s, text->size())) break;
        s.data.formulas.push_back({f.row, f.col, std::move(*text)});
      }
      SheetExtras extras;
      std::string cols;
      for (const auto& c : s.columns) {
        if (c.last <= 99) cols += col_element_xml(s.column_styles, format_count, c);
      }
      if (!cols.empty()) extras.cols = "<cols>" + cols + "</cols>";
      for (const auto& [row, col, xf] : s.cell_styles) {
        if (xf != default_format && xf < format_count) {
          extras.cell_styles.insert_or_assign({row, col}, xf + 3u);
        }
      }
      for (const auto& [row, xf] : s.row_styles) {
        if (xf != default_format && xf < format_count)
          extras.row_styles.insert_or_assign(row, xf + 3u);
      }
      for (const auto& [row, height, custom] : s.row_heights) {
        extras.row_heights.insert_or_assign(row, std::pair{height, custom});
      }
      if (format_count == 0) {
        extras.cell_styles.clear();
        extras.row_styles.clear();
      }
      if (!s.drawing.empty()) {
        RowHeights heights;
        for (const auto& [row, height, custom] : s.row_heights) heights.emplace(row, height);
        extras.drawing = build_sheet_drawing(s.drawing, pictures, media_names, s.columns, heights);
      }
      book->names_.push_back(all_sheets_[k].name);
      if (s.error) {
        book->sheets_.push_back(std::unexpected(std::move(*s.error)));
      } else {
        book->sheets_.push_back(std::move(s.data));
      }
      book->extras_.sheets.push_back(std::move(extras));
    }
    if (!styles_.formats.empty()) book->extras_.styles_xml = legacy_styles_xml(styles_);
    return book;
  }

  std::string stream_;
  bool biff5_;
  std::vector<Record> records_;
  std::vector<SheetEntry> all_sheets_;
  std::vector<SheetState> states_;
  std::vector<std::shared_ptr<const std::string>>
      sst_;  // each held once, however many cells show it
  ConversionBudget budget_;
  LegacyStyles styles_;
  std::unordered_map<std::uint16_t, bool> date_cache_;
  bool date1904_ = false;
  BiffLinkTable links_;
  std::string drawing_group_;
};

}  // namespace

LegacyOpenResult open_xls_book(const std::filesystem::path& path) {
  auto stream = read_workbook_stream(path);
  if (!stream) return std::unexpected(std::move(stream.error()));
  BiffWalker walker(std::move(stream->first), stream->second);
  return walker.run();
}

}  // namespace xlsx_engine
