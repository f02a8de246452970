#include "xlsx_engine/convert/convert_workbook.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "xlsx_engine/convert/odf_formula.hpp"
#include "xlsx_engine/convert/spreadsheetml.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"

namespace xlsx_engine {

namespace {

using Opener = LegacyOpenResult (*)(const std::filesystem::path&);

std::uint64_t key(std::uint32_t row, std::uint32_t col) {
  return static_cast<std::uint64_t>(row) << 32 | col;
}

std::string_view trim(std::string_view t) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

// Up to `limit` bytes from the start of the file in one read; none when it
// cannot be opened or read.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  pelto::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string buffer(limit, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), limit);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The text with every sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const auto len = pelto::encoding::decode_utf8_at(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The first `count` characters of UTF-8 text, and whether it was longer.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < count) {
    char32_t cp = 0;
    const auto len = pelto::encoding::decode_utf8_at(text, i, cp);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return {text.substr(0, i), i < text.size()};
}

std::string_view trim_unicode(std::string_view text) {
  return pelto::encoding::trim_unicode_white_space(text);
}

EngineError refuse_unreadable(const std::filesystem::path& source, const std::string& reason) {
  auto unable = [&] {
    return EngineError::workbook(fmt::format("Unable to read the workbook: {}", reason));
  };
  auto head = read_head(source, 1024);
  if (!head) return unable();
  if (head->size() >= 8 && head->starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return unable();
  std::string text = lossy_utf8(*head);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = trim_unicode(rest);
  // Leading white space may have hidden another byte-order mark.
  while (rest.starts_with("\xEF\xBB\xBF")) rest = trim_unicode(rest.substr(3));
  if (!rest.starts_with('<')) return unable();
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_unicode(line);
  auto [cut, longer] = first_chars(line, 60);
  std::string quoted(cut);
  if (longer) quoted += "…";
  return EngineError::workbook(fmt::format(
      "This file is not a workbook container: its content is text or XML rather than an "
      "Excel/ODF package, and it begins with \"{}\".",
      quoted));
}

bool looks_like_spreadsheetml(const std::filesystem::path& source) {
  auto head = read_head(source, 8192);
  if (!head) return false;
  const std::string text = lossy_utf8(*head);
  return text.find("urn:schemas-microsoft-com:office:spreadsheet") != std::string::npos ||
         text.find("<Workbook") != std::string::npos ||
         text.find("<ss:Workbook") != std::string::npos;
}

LegacyOpenResult open_book(const std::filesystem::path& source) {
  std::optional<std::string> extension;
  const std::string name = source.filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    auto ext = name.substr(dot + 1);
    if (pelto::encoding::is_valid_utf8(ext)) extension = std::move(ext);
  }
  Opener chosen = nullptr;
  if (extension) {
    const auto& e = *extension;
    if (e == "xls" || e == "xla") chosen = open_xls_book;
    if (e == "xlsx" || e == "xlsm" || e == "xlam") chosen = open_xlsx_book;
    if (e == "xlsb") chosen = open_xlsb_book;
    if (e == "ods") chosen = open_ods_book;
  }
  if (chosen) return chosen(source);
  for (Opener opener : {open_xls_book, open_xlsx_book, open_xlsb_book, open_ods_book}) {
    auto book = opener(source);
    if (book) return book;
  }
  return std::unexpected("Cannot detect file format");
}

}  // namespace

std::optional<std::string_view> ConversionBudget::spend(std::uint64_t& sheet_text,
                                                        std::uint64_t bytes, std::uint64_t copies,
                                                        const std::string* shared) {
  if (copies == 0) return std::nullopt;
  const std::uint64_t once = shared && !counted_.contains(shared) ? shared->size() : 0;
  if (bytes + (shared ? shared->size() : 0) > limits_.cell_text) {
    return "too much text in one cell.";
  }
  if (copies > limits_.cells - cells_) return "too many cells.";
  // Neither factor can pass its limit here, so the product stays far from overflowing.
  const std::uint64_t text = bytes * copies + once;
  if (text > limits_.sheet_text - sheet_text) return "too much text in the sheet.";
  if (text > limits_.book_text - text_) return "too much text in the workbook.";
  cells_ += copies;
  sheet_text += text;
  text_ += text;
  if (once) counted_.insert(shared);
  return std::nullopt;
}

std::optional<std::string> prepare_formula(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("of:")) {
    text.remove_prefix(3);
    if (text.starts_with('=')) text.remove_prefix(1);
    return translate_odf_formula(trim(text));
  }
  if (text.find('[') != std::string_view::npos) return std::nullopt;  // another workbook
  return std::string(text);
}

std::uint32_t SharedStringsOut::index_of(const std::shared_ptr<const std::string>& text) {
  ++references_;
  const auto [at, added] =
      index_.try_emplace(text.get(), static_cast<std::uint32_t>(texts_.size()));
  if (added) texts_.push_back(text);
  return at->second;
}

std::string SharedStringsOut::part_xml() const {
  if (texts_.empty()) return {};
  std::size_t room = 256;
  for (const auto& t : texts_) room += t->size() + 48;
  std::string xml;
  xml.reserve(room);
  xml += kXmlDeclaration;
  fmt::format_to(
      std::back_inserter(xml),
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="{}" uniqueCount="{}">)",
      references_, texts_.size());
  for (const auto& t : texts_) {
    xml += R"(<si><t xml:space="preserve">)";
    append_escaped_xml_text(xml, *t);
    xml += "</t></si>";
  }
  xml += "</sst>";
  return xml;
}

namespace {

// A shared formula as the sheet writes it: its text, its range and the cells it is written
// at as members.
struct WrittenGroup {
  std::string text;
  std::uint32_t row = 0, column = 0;
  std::uint32_t last_row = 0, last_column = 0;
};

}  // namespace

ConvertedSheetXml convert_sheet(LegacySheet sheet, const SheetExtras* extras,
                                SharedStringsOut& strings) {
  std::unordered_map<std::uint64_t, std::string> formulas;
  // Each kept group's cells: the group's number, and whether the cell is its anchor. A member
  // before its anchor in the sheet's order is written with a formula of its own, since a
  // reader meets it before the group's text.
  std::vector<WrittenGroup> groups;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, bool>> shared_at;
  if (sheet.formulas_readable) {
    for (auto& g : sheet.shared_formulas) {
      auto text = prepare_formula(g.text);
      if (!text) continue;
      const SharedFormulaTemplate moved(*text);
      const auto number = static_cast<std::uint32_t>(groups.size());
      WrittenGroup written{*text, g.row, g.column, g.row, g.column};
      if (!shared_at.try_emplace(key(g.row, g.column), number, true).second) continue;
      for (const auto& [row, column] : g.members) {
        if (std::pair(row, column) <= std::pair(g.row, g.column)) {
          auto own = moved.moved(static_cast<std::int64_t>(row) - g.row,
                                 static_cast<std::int64_t>(column) - g.column);
          if (own) formulas.insert_or_assign(key(row, column), std::move(*own));
          continue;
        }
        if (!shared_at.try_emplace(key(row, column), number, false).second) continue;
        written.row = std::min(written.row, row);
        written.column = std::min(written.column, column);
        written.last_row = std::max(written.last_row, row);
        written.last_column = std::max(written.last_column, column);
      }
      groups.push_back(std::move(written));
    }
  }
  sheet.shared_formulas = {};
  if (sheet.formulas_readable) {
    formulas.reserve(sheet.formulas.size());
    for (auto& f : sheet.formulas) {
      // A formula that needs no change is moved, not copied: shared formulas run to megabytes.
      const bool as_is = !f.text.empty() && f.text == trim(f.text) && !f.text.starts_with("of:") &&
                         f.text.find('[') == std::string::npos;
      auto text = as_is ? std::optional<std::string>(std::move(f.text)) : prepare_formula(f.text);
      f.text = std::string();
      if (text) formulas.insert_or_assign(key(f.row, f.column), std::move(*text));
    }
  }
  sheet.formulas = {};
  auto style_of = [&](std::uint32_t row, std::uint32_t col) -> std::optional<std::uint32_t> {
    if (!extras) return std::nullopt;
    auto it = extras->cell_styles.find({row, col});
    if (it == extras->cell_styles.end()) return std::nullopt;
    return it->second;
  };

  // What each written cell is, in sheet order once sorted; the XML is written from these
  // straight into the rows, so no cell's text is held twice.
  enum class Kind : std::uint8_t { value, formula_only, styled_empty };
  struct Written {
    std::uint32_t row, col;
    Kind kind;
    std::size_t index;  // the value cell's position in sheet.cells
  };
  std::vector<Written> out;
  out.reserve(sheet.cells.size() + formulas.size());
  std::unordered_map<std::uint64_t, bool> valued;
  valued.reserve(sheet.cells.size());
  std::uint32_t min_r = UINT32_MAX, min_c = UINT32_MAX, max_r = 0, max_c = 0;
  ConvertedSheetXml result;

  for (std::size_t i = 0; i < sheet.cells.size(); ++i) {
    const auto& cell = sheet.cells[i];
    if (std::holds_alternative<std::monostate>(cell.value)) continue;
    if (!valued.emplace(key(cell.row, cell.column), true).second) continue;
    min_r = std::min(min_r, cell.row);
    min_c = std::min(min_c, cell.column);
    max_r = std::max(max_r, cell.row);
    max_c = std::max(max_c, cell.column);
    out.push_back({cell.row, cell.column, Kind::value, i});
    ++result.cells;
  }
  // A formula's cell without a value is written for its formula alone.
  const auto formula_only = [&](std::uint64_t k) {
    if (!valued.emplace(k, true).second) return;
    out.push_back({static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k & 0xFFFFFFFF),
                   Kind::formula_only, 0});
    ++result.cells;
  };
  for (const auto& [k, text] : formulas) formula_only(k);
  for (const auto& [k, group] : shared_at) formula_only(k);

  std::vector<std::uint32_t> forced_rows;
  if (extras) {
    for (const auto& [row, height] : extras->row_heights) {
      if (height.second) forced_rows.push_back(row);
    }
    for (const auto& [row, style] : extras->row_styles) forced_rows.push_back(row);
    for (const auto& [pos, style] : extras->cell_styles) {
      if (valued.contains(key(pos.first, pos.second))) continue;
      out.push_back({pos.first, pos.second, Kind::styled_empty, 0});
    }
  }
  std::sort(out.begin(), out.end(), [](const Written& a, const Written& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  std::sort(forced_rows.begin(), forced_rows.end());
  forced_rows.erase(std::unique(forced_rows.begin(), forced_rows.end()), forced_rows.end());

  std::string tail;
  if (!sheet.merged.empty()) {
    tail = fmt::format(R"(<mergeCells count="{}">)", sheet.merged.size());
    for (const auto& m : sheet.merged) {
      tail += fmt::format(R"(<mergeCell ref="{}:{}"/>)", cell_ref(m.first_row, m.first_column),
                          cell_ref(m.last_row, m.last_column));
    }
    tail += "</mergeCells>";
  }
  if (extras && extras->drawing) tail += R"(<drawing r:id="rId1"/>)";
  const std::string dimension = min_r == UINT32_MAX
                                    ? std::string("A1:A1")
                                    : cell_ref(min_r, min_c) + ":" + cell_ref(max_r, max_c);
  // The rows go straight into the part's text, each cell's text escaped into it where it stands.
  std::string& xml = result.xml;
  xml = worksheet_xml_head(dimension, extras ? extras->cols : std::string());
  // Room for the texts and the markup around them, so the part is not copied as it grows.
  std::size_t room = xml.size() + tail.size() + 64;
  for (const auto& w : out) {
    room += 48;
    if (w.kind != Kind::value) continue;
    if (const auto* t = std::get_if<std::string>(&sheet.cells[w.index].value)) room += t->size();
  }
  for (const auto& [k, text] : formulas) room += text.size() + 7;
  for (const auto& g : groups) room += g.text.size() + 64;
  room += shared_at.size() * 24;
  xml.reserve(room);
  auto formula_element = [&](const Written& w) {
    if (auto shared = shared_at.find(key(w.row, w.col)); shared != shared_at.end()) {
      const auto& [number, anchor] = shared->second;
      if (!anchor) {
        fmt::format_to(std::back_inserter(xml), R"(<f t="shared" si="{}"/>)", number);
        return;
      }
      auto& g = groups[number];
      fmt::format_to(std::back_inserter(xml), R"(<f t="shared" ref="{}:{}" si="{}">)",
                     cell_ref(g.row, g.column), cell_ref(g.last_row, g.last_column), number);
      append_escaped_xml_text(xml, g.text);
      xml += "</f>";
      g.text = std::string();  // written once, not needed again
      return;
    }
    auto it = formulas.find(key(w.row, w.col));
    if (it == formulas.end()) return;
    xml += "<f>";
    append_escaped_xml_text(xml, it->second);
    xml += "</f>";
    it->second = std::string();  // written once, not needed again
  };
  auto cell_xml = [&](const Written& w) {
    const std::string ref = cell_ref(w.row, w.col);
    const auto style = style_of(w.row, w.col);
    if (w.kind == Kind::styled_empty) {
      fmt::format_to(std::back_inserter(xml), R"(<c r="{}" s="{}"/>)", ref, *style);
      return;
    }
    if (w.kind == Kind::formula_only) {
      fmt::format_to(std::back_inserter(xml), R"(<c r="{}")", ref);
      if (style) fmt::format_to(std::back_inserter(xml), R"( s="{}")", *style);
      xml += '>';
      formula_element(w);
      xml += "</c>";
      return;
    }
    const std::string attributes =
        style ? fmt::format(R"(r="{}" s="{}")", ref, *style) : fmt::format(R"(r="{}")", ref);
    auto open = [&](std::string_view attrs, std::string_view type) {
      xml += "<c ";
      xml += attrs;
      xml += type;
      xml += '>';
      formula_element(w);
    };
    auto number = [&](std::string_view attrs, double n) {
      if (!std::isfinite(n)) {
        open(attrs, R"( t="e")");
        xml += "<v>#NUM!</v></c>";
        return;
      }
      open(attrs, "");
      xml += "<v>";
      xml += plain_number(n);
      xml += "</v></c>";
    };
    auto text = [&](std::string_view t) {
      open(attributes, R"( t="inlineStr")");
      xml += R"(<is><t xml:space="preserve">)";
      append_escaped_xml_text(xml, t);
      xml += "</t></is></c>";
    };
    auto date = [&](double serial) {
      const std::uint32_t s = style ? *style : (serial == std::floor(serial) ? 1 : 2);
      open(fmt::format(R"(r="{}" s="{}")", ref, s), "");
      xml += "<v>";
      xml += plain_number(serial);
      xml += "</v></c>";
    };
    auto& value = sheet.cells[w.index].value;
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            number(attributes, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text(v);
          } else if constexpr (std::is_same_v<T, SharedText>) {
            // Written once, in the package's table, however many cells show it.
            open(attributes, R"( t="s")");
            fmt::format_to(std::back_inserter(xml), "<v>{}</v></c>", strings.index_of(v.text));
          } else if constexpr (std::is_same_v<T, bool>) {
            open(attributes, R"( t="b")");
            xml += v ? "<v>1</v></c>" : "<v>0</v></c>";
          } else if constexpr (std::is_same_v<T, DateTimeSerial>) {
            if (std::isfinite(v.serial)) {
              date(v.serial);
            } else {
              number(attributes, v.serial);
            }
          } else if constexpr (std::is_same_v<T, IsoDateTimeText>) {
            if (auto serial = parse_iso_datetime_serial(v.text)) {
              number(
                  fmt::format(R"(r="{}" s="{}")", ref, style.value_or(default_date_style(*serial))),
                  *serial);
            } else {
              text(v.text);
            }
          } else if constexpr (std::is_same_v<T, IsoDurationText>) {
            if (auto days = parse_iso_duration_days(v.text)) {
              number(fmt::format(R"(r="{}" s="{}")", ref, style.value_or(kDurationStyle)), *days);
            } else {
              text(v.text);
            }
          } else if constexpr (std::is_same_v<T, CellErrorText>) {
            open(attributes, R"( t="e")");
            xml += "<v>";
            append_escaped_xml_text(xml, v.text);
            xml += "</v></c>";
          }
        },
        value);
    value = std::monostate{};
  };
  auto open_row = [&](std::uint32_t row) {
    std::string height, row_style;
    if (extras) {
      auto h = extras->row_heights.find(std::min<std::uint32_t>(row, 65535));
      if (h != extras->row_heights.end() && h->second.second) {
        height = fmt::format(R"( ht="{}" customHeight="1")", fixed2(h->second.first / 20.0));
      }
      if (auto s = extras->row_styles.find(row); s != extras->row_styles.end()) {
        row_style = fmt::format(R"( s="{}" customFormat="1")", s->second);
      }
    }
    fmt::format_to(std::back_inserter(xml), R"(<row r="{}"{}{}>)",
                   static_cast<std::uint64_t>(row) + 1, height, row_style);
  };
  std::size_t i = 0, f = 0;
  while (i < out.size() || f < forced_rows.size()) {
    std::uint32_t row;
    if (i < out.size() && (f >= forced_rows.size() || out[i].row <= forced_rows[f])) {
      row = out[i].row;
    } else {
      row = forced_rows[f];
    }
    while (f < forced_rows.size() && forced_rows[f] <= row) ++f;
    open_row(row);
    while (i < out.size() && out[i].row == row) cell_xml(out[i++]);
    xml += "</row>";
  }
  xml += worksheet_xml_tail(tail);
  return result;
}

EngineResult<ConversionResult> convert_workbook(const std::filesystem::path& source,
                                                const std::filesystem::path& target) {
  auto book = open_book(source);
  if (!book) {
    if (looks_like_spreadsheetml(source)) return read_spreadsheetml_2003(source, target);
    return std::unexpected(refuse_unreadable(source, book.error()));
  }
  const auto& names = (*book)->sheet_names();
  if (names.empty()) return std::unexpected(EngineError::workbook("The workbook has no sheets."));
  const BookExtras* extras = (*book)->extras();

  std::vector<ConvertedSheet> sheets;
  std::vector<std::string> worksheets;
  std::vector<std::optional<SheetDrawing>> drawings;
  SharedStringsOut strings;
  ConversionResult result;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto sheet = (*book)->read_sheet(i);
    if (!sheet) {
      return std::unexpected(
          EngineError::workbook(fmt::format("Sheet {}: {}", names[i], sheet.error())));
    }
    const SheetExtras* sheet_extras =
        extras && i < extras->sheets.size() ? &extras->sheets[i] : nullptr;
    auto converted = convert_sheet(std::move(*sheet), sheet_extras, strings);
    result.cells += converted.cells;
    worksheets.push_back(std::move(converted.xml));
    sheets.push_back({names[i], std::nullopt});
    drawings.push_back(sheet_extras ? sheet_extras->drawing : std::nullopt);
  }
  result.sheets = sheets.size();
  const std::string_view styles = extras && !extras->styles_xml.empty()
                                      ? std::string_view(extras->styles_xml)
                                      : default_styles_xml();
  auto written =
      write_minimal_xlsx(target, sheets, "", worksheets, drawings, styles, strings.part_xml());
  if (!written) return std::unexpected(std::move(written.error()));
  return result;
}

}  // namespace xlsx_engine
