#include "xlsx_engine/archive_ops/stream_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <span>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "formula/a1.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

using pelto::json::array_of;
using pelto::json::Field;
using pelto::json::field;
using pelto::json::Result;
using pelto::json::Value;

EngineError bad(std::string message) { return EngineError::invalid_request(std::move(message)); }

Result<CellUpsert> read_cell_upsert(const Value& v) {
  static const std::array<Field<CellUpsert>, 2> kFields = {
      field("col", &CellUpsert::col),
      field("xml", &CellUpsert::xml),
  };
  return pelto::json::read_record(v, "struct CellUpsert", kFields);
}

Result<RowPatch> read_row_patch(const Value& v) {
  static const std::array<Field<RowPatch>, 2> kFields = {
      field("row", &RowPatch::row),
      field("cells", &RowPatch::cells, array_of(read_cell_upsert)),
  };
  return pelto::json::read_record(v, "struct RowPatch", kFields);
}

struct Program {
  std::vector<RowPatch> rows;
};

// The cell's XML must stand alone as one c element; its r must name the
// cell, and is written in when missing.
EngineResult<void> check_cell_xml(CellUpsert& cell, std::uint32_t row) {
  pugi::xml_document doc;
  const auto parsed =
      doc.load_buffer(cell.xml.data(), cell.xml.size(), pugi::parse_default & ~pugi::parse_doctype);
  std::size_t elements = 0;
  bool other = false;
  for (auto node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) {
      ++elements;
    } else if (node.type() != pugi::node_comment) {
      other = true;
    }
  }
  const pugi::xml_node c = doc.document_element();
  if (!parsed || elements != 1 || other || std::string_view(c.name()) != "c" ||
      cell.xml.find_first_not_of(" \t\r\n") != cell.xml.find('<')) {
    return std::unexpected(bad("A patch cell's XML must be one well-formed c element."));
  }
  const std::string expected = column_number_to_letters(cell.col) + std::to_string(row);
  if (const auto r = c.attribute("r")) {
    if (std::string_view(r.value()) != expected) {
      return std::unexpected(
          bad(fmt::format("A patch cell's r attribute must name its cell ({}).", expected)));
    }
    return {};
  }
  const auto at = cell.xml.find("<c") + 2;
  cell.xml.insert(at, " r=\"" + expected + "\"");
  return {};
}

}  // namespace

EngineResult<std::vector<RowPatch>> parse_patch_program(std::string_view text) {
  auto tree = pelto::json::parse(text);
  if (!tree) return std::unexpected(bad("Bad patch program: " + tree.error().message));
  static const std::array<Field<Program>, 1> kFields = {
      field("rows", &Program::rows, array_of(read_row_patch)),
  };
  auto program = pelto::json::read_record(*tree, "struct StreamPatchProgram", kFields);
  if (!program) return std::unexpected(bad("Bad patch program: " + program.error().message));
  std::uint32_t previous_row = 0;
  std::size_t cells = 0;
  for (auto& row : program->rows) {
    if (row.row <= previous_row) {
      return std::unexpected(bad("Patch rows must be 1-based and strictly ascending."));
    }
    previous_row = row.row;
    if (row.cells.empty()) {
      return std::unexpected(bad("A patch row must carry at least one cell."));
    }
    std::uint32_t previous_col = 0;
    for (const auto& cell : row.cells) {
      if (cell.col <= previous_col) {
        return std::unexpected(
            bad("Patch cells must be 1-based and strictly ascending within their row."));
      }
      previous_col = cell.col;
      if (cell.xml.empty() || cell.xml.size() > kPatchCellXmlLimit) {
        return std::unexpected(bad("A patch cell's XML must be non-empty and bounded."));
      }
    }
    cells += row.cells.size();
  }
  if (cells > kPatchCellCountLimit) {
    return std::unexpected(bad("Patch program exceeds the cell count bound."));
  }
  for (auto& row : program->rows) {
    for (auto& cell : row.cells) {
      if (auto r = check_cell_xml(cell, row.row); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return std::move(program->rows);
}

EngineResult<std::vector<RowPatch>> load_patch_program(const std::string& path) {
  auto text = pelto::files::read_bounded(path, kPatchCellCountLimit * 64 + kPatchCellXmlLimit);
  if (!text) {
    return std::unexpected(io_error_to_engine_error(
        std::error_code(text.error().code ? text.error().code : EIO, std::system_category())));
  }
  return parse_patch_program(*text);
}

namespace {

bool is_delimiter(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == ':';
}

std::optional<std::string_view> find_raw_r_attr(std::string_view tag) {
  for (std::size_t i = 1; i + 2 < tag.size(); ++i) {
    const char before = tag[i - 1];
    if (tag[i] != 'r' || tag[i + 1] != '=' || tag[i + 2] != '"') continue;
    if (before != ' ' && before != '\t' && before != '\n' && before != '\f' && before != '\r') {
      continue;
    }
    const auto end = tag.find('"', i + 3);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(i + 3, end - i - 3);
  }
  return std::nullopt;
}

// The formula element of one cell, as the cell's bytes hold it.
struct CellFormula {
  std::size_t begin = 0, end = 0;  // where the element stands in the cell's bytes
  std::string_view start_tag;      // its start tag: name and attributes
  std::optional<std::string> type, si, ref;
  std::string text;  // unescaped
};

// The formula element of a cell's bytes (a c element with its content); none when it has none, or
// when the cell does not read as XML, whose bytes are then copied as they are.
std::optional<CellFormula> cell_formula(std::string_view cell) {
  XmlReader reader(cell);
  std::optional<CellFormula> formula;
  int depth = 0;
  bool in_formula = false, after_cr = false;
  while (true) {
    const std::size_t at = reader.position();
    auto event = reader.next();
    if (!event) return std::nullopt;
    switch (event->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        const bool empty = event->kind == XmlEventKind::Empty;
        const XmlTag tag = event->tag();
        if (depth == 1 && !formula && tag.local_name() == "f") {
          CellFormula f;
          f.begin = at;
          f.start_tag = event->text;
          auto type = read_start_tag_attr(tag, "t");
          auto si = read_start_tag_attr(tag, "si");
          auto ref = read_start_tag_attr(tag, "ref");
          if (!type || !si || !ref) return std::nullopt;
          f.type = std::move(*type);
          f.si = std::move(*si);
          f.ref = std::move(*ref);
          if (empty) f.end = reader.position();
          in_formula = !empty;
          formula = std::move(f);
        }
        if (!empty) ++depth;
        break;
      }
      case XmlEventKind::End:
        --depth;
        if (in_formula && depth == 1) {
          in_formula = false;
          formula->end = reader.position();
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (in_formula && depth == 2) append_xml_text(formula->text, event->text, after_cr);
        if (event->kind == XmlEventKind::CData) after_cr = false;
        break;
      case XmlEventKind::Reference:
        after_cr = false;
        if (in_formula && depth == 2) {
          auto text = resolve_text_reference(event->text);
          if (!text) return std::nullopt;
          formula->text += *text;
        }
        break;
      case XmlEventKind::Eof:
        if (in_formula) return std::nullopt;
        return formula;
      default:
        after_cr = false;
        break;
    }
  }
}

std::optional<std::uint32_t> group_index(const CellFormula& f) {
  if (f.type != "shared" || !f.si) return std::nullopt;
  const auto si = parse_unsigned_decimal(*f.si);
  if (!si || *si > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*si);
}

// Element text: the three characters markup reserves, and a carriage return, which a reader
// would otherwise take for a line feed.
void append_escaped_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
}

class PatchScanner {
 public:
  PatchScanner(const PatchSource& source, const PatchSink& sink) : source_(source), sink_(sink) {
    buffer_.reserve(512 * 1024);
  }

  EngineResult<void> run(const std::vector<RowPatch>& rows) {
    rows_ = &rows;
    // Before sheetData.
    while (true) {
      auto found = copy_to_lt();
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::unexpected(bad("Worksheet part has no sheetData element."));
      auto look = peek(64);
      if (!look) return std::unexpected(std::move(look.error()));
      const std::string_view name = element_name(*look);
      const auto colon = name.find(':');
      const std::string_view prefix =
          colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
      const std::string_view local = name.substr(prefix.size());
      if (local == "sheetData" && look->size() > 1 + name.size() &&
          is_delimiter((*look)[1 + name.size()])) {
        p_ = std::string(prefix);
        if (auto r = emit(std::string("<") + p_ + "sheetData"); !r) return r;
        pos_ += 1 + name.size();
        break;
      }
      if (auto r = emit("<"); !r) return r;
      ++pos_;
    }
    std::string tag;
    if (auto r = collect_through(">", kSheetDataTagBound, tag); !r) return r;
    if (tag.ends_with("/>")) {
      tag.resize(tag.size() - 2);
      if (auto r = emit(tag + ">"); !r) return r;
      for (; next_ < rows.size(); ++next_) {
        if (auto r = write_new_row(rows[next_]); !r) return r;
      }
      if (auto r = emit("</" + p_ + "sheetData>"); !r) return r;
      return copy_rest();
    }
    if (auto r = emit(tag); !r) return r;
    return walk_rows();
  }

 private:
  EngineResult<bool> fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kRead);
    auto n = source_(buffer_.data() + old, kRead);
    if (!n) {
      buffer_.resize(old);
      return std::unexpected(std::move(n.error()));
    }
    buffer_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  EngineResult<void> emit(std::string_view bytes) { return sink_(bytes); }

  // Emits the unread bytes before `end` of the buffer and moves past them.
  EngineResult<void> emit_upto(std::size_t end) {
    auto r = emit(std::string_view(buffer_).substr(pos_, end - pos_));
    if (r) pos_ = end;
    return r;
  }

  // Copies up to the next "<" (left unread); false at the end of the data.
  EngineResult<bool> copy_to_lt() {
    while (true) {
      const auto at = buffer_.find('<', pos_);
      if (at != std::string::npos) {
        if (auto r = emit_upto(at); !r) return std::unexpected(std::move(r.error()));
        return true;
      }
      if (auto r = emit_upto(buffer_.size()); !r) return std::unexpected(std::move(r.error()));
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return false;
    }
  }

  EngineResult<std::string_view> peek(std::size_t n) {
    while (buffer_.size() - pos_ < n) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
    return std::string_view(buffer_).substr(pos_, std::min(n, buffer_.size() - pos_));
  }

  static std::string_view element_name(std::string_view look) {
    std::size_t i = 1;
    while (i < look.size() && is_name_char(look[i])) ++i;
    return look.substr(1, i - 1);
  }

  // True when the unread text starts with "<" + p_ + name and a delimiter.
  EngineResult<bool> at_element(std::string_view name) {
    auto look = peek(64);
    if (!look) return std::unexpected(std::move(look.error()));
    const std::string tag = "<" + p_ + std::string(name);
    return look->size() > tag.size() && look->starts_with(tag) && is_delimiter((*look)[tag.size()]);
  }

  EngineResult<void> collect_through(std::string_view text, std::size_t bound, std::string& out) {
    out.clear();
    std::size_t searched = pos_;
    while (true) {
      const auto at = buffer_.find(text, searched);
      if (at != std::string::npos) {
        const std::size_t end = at + text.size();
        if (end - pos_ > bound) {
          return std::unexpected(bad("A worksheet row exceeds the streaming patch bound."));
        }
        out.append(buffer_, pos_, end - pos_);
        pos_ = end;
        return {};
      }
      if (buffer_.size() - pos_ > bound) {
        return std::unexpected(bad("A worksheet row exceeds the streaming patch bound."));
      }
      searched =
          std::max(pos_, buffer_.size() >= text.size() ? buffer_.size() - text.size() + 1 : pos_);
      // fill() moves the unread bytes to the front.
      const std::size_t offset = searched - pos_;
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(bad("Worksheet part ended inside an element."));
      searched = pos_ + offset;
    }
  }

  // Copies through the next `text`; false at the end of the data.
  EngineResult<bool> copy_through(std::string_view text) {
    while (true) {
      const auto at = buffer_.find(text, pos_);
      if (at != std::string::npos) {
        const std::size_t end = at + text.size();
        if (auto r = emit_upto(end); !r) return std::unexpected(std::move(r.error()));
        return true;
      }
      const std::size_t keep = std::min(buffer_.size() - pos_, text.size() - 1);
      const std::size_t upto = buffer_.size() - keep;
      if (auto r = emit_upto(upto); !r) return std::unexpected(std::move(r.error()));
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return false;
    }
  }

  EngineResult<void> copy_rest() {
    while (true) {
      if (auto r = emit(std::string_view(buffer_).substr(pos_)); !r) return r;
      pos_ = buffer_.size();
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  }

  EngineResult<void> write_cell(const CellUpsert& cell) {
    if (p_.empty()) return emit(cell.xml);
    std::string out;
    out.reserve(cell.xml.size() + 16);
    const std::string& x = cell.xml;
    for (std::size_t i = 0; i < x.size(); ++i) {
      out.push_back(x[i]);
      if (x[i] != '<') continue;
      std::size_t j = i + 1;
      if (j < x.size() && x[j] == '/') {
        out.push_back('/');
        ++i;
        ++j;
      }
      if (j < x.size() &&
          ((x[j] >= 'a' && x[j] <= 'z') || (x[j] >= 'A' && x[j] <= 'Z') || x[j] == '_')) {
        out += p_;
      }
    }
    return emit(out);
  }

  EngineResult<void> write_new_row(const RowPatch& row) {
    if (auto r = emit(fmt::format("<{}row r=\"{}\">", p_, row.row)); !r) return r;
    for (const auto& cell : row.cells) {
      if (auto r = write_cell(cell); !r) return r;
    }
    return emit("</" + p_ + "row>");
  }

  EngineResult<void> merge_row(std::string_view start, std::string_view content,
                               std::span<const CellUpsert> cells, std::uint64_t row) {
    if (start.ends_with("/>")) {
      if (auto r = emit(std::string(start.substr(0, start.size() - 2)) + ">"); !r) return r;
    } else if (auto r = emit(start); !r) {
      return r;
    }
    const std::string cell_tag = "<" + p_ + "c";
    const std::string cell_end = "</" + p_ + "c>";
    std::size_t o = 0;
    std::uint64_t m = 0;
    std::size_t next = 0;
    while (true) {
      const auto at = content.find(cell_tag, o);
      if (at == std::string_view::npos || at + cell_tag.size() >= content.size() ||
          !is_delimiter(content[at + cell_tag.size()])) {
        break;
      }
      if (auto r = emit(content.substr(o, at - o)); !r) return r;
      const auto tag_end = content.find('>', at);
      if (tag_end == std::string_view::npos) return std::unexpected(bad("Unterminated cell tag."));
      const std::string_view tag = content.substr(at, tag_end + 1 - at);
      std::uint64_t column = 0;
      bool read = false;
      if (const auto r = find_raw_r_attr(tag)) {
        const auto letters = formula::a1::read_letters(*r, formula::a1::Letters::upper_only);
        column = letters.value;
        read = letters.length > 0 && !letters.overflow && column <= 0xFFFFFFFFull;
      }
      m = read ? column : m + 1;
      std::size_t cell_finish = 0;
      if (tag.ends_with("/>")) {
        cell_finish = tag_end + 1;
      } else {
        const auto end = content.find(cell_end, tag_end + 1);
        if (end == std::string_view::npos) return std::unexpected(bad("Unterminated cell."));
        cell_finish = end + cell_end.size();
      }
      while (next < cells.size() && cells[next].col < m) {
        if (auto r = write_cell(cells[next++]); !r) return r;
      }
      const std::string_view cell = content.substr(at, cell_finish - at);
      if (next < cells.size() && cells[next].col == m) {
        note_replaced_cell(cell, cells[next].xml, row, m);
        if (auto r = write_cell(cells[next++]); !r) return r;
      } else if (auto r = copy_cell(cell, row, m); !r) {
        return r;
      }
      o = cell_finish;
    }
    while (next < cells.size()) {
      if (auto r = write_cell(cells[next++]); !r) return r;
    }
    if (auto r = emit(content.substr(o)); !r) return r;
    return emit("</" + p_ + "row>");
  }

  // The first cell of a shared formula group that the program replaces leaves the group's other
  // cells without the text they read their formula from, unless the new cell starts the group
  // again: they are then written with their own formulas (copy_cell).
  void note_replaced_cell(std::string_view old_cell, std::string_view new_cell, std::uint64_t row,
                          std::uint64_t column) {
    if (old_cell.find("shared") == std::string_view::npos) return;
    const auto old_formula = cell_formula(old_cell);
    if (!old_formula || old_formula->text.empty()) return;
    const auto si = group_index(*old_formula);
    if (!si || orphans_.contains(*si)) return;
    if (const auto again = cell_formula(new_cell)) {
      if (group_index(*again) == si && !again->text.empty()) return;
    }
    Orphan orphan{row, column, old_formula->text, std::numeric_limits<std::uint64_t>::max()};
    if (old_formula->ref) {
      if (const auto range = parse_area_ref(*old_formula->ref))
        orphan.last_row = range->end_row + 1;
    }
    orphans_.emplace(*si, std::move(orphan));
  }

  // A cell the program leaves as it is: copied, unless it belongs to a group whose first cell
  // was replaced, or it holds an array formula over a cell the program writes.
  EngineResult<void> copy_cell(std::string_view cell, std::uint64_t row, std::uint64_t column) {
    const bool array = cell.find("array") != std::string_view::npos;
    const bool shared = !orphans_.empty() && cell.find("shared") != std::string_view::npos;
    if (!array && !shared) return emit(cell);
    const auto formula = cell_formula(cell);
    if (!formula) return emit(cell);
    if (formula->type == "array" && formula->ref) {
      if (auto r = check_array(*formula->ref); !r) return r;
    }
    const auto si = group_index(*formula);
    const auto orphan = si ? orphans_.find(*si) : orphans_.end();
    if (orphan == orphans_.end()) return emit(cell);
    // A cell of the group that has a text of its own keeps it, as readers give it; the others
    // get the first cell's moved to them, or no formula where it would leave the sheet.
    std::optional<std::string> text = formula->text;
    if (text->empty()) {
      text = translate_formula(orphan->second.formula,
                               static_cast<std::int64_t>(row - orphan->second.row),
                               static_cast<std::int64_t>(column - orphan->second.column));
    }
    std::string out(cell.substr(0, formula->begin));
    if (text) {
      const XmlTag tag(formula->start_tag);
      out += "<" + std::string(tag.name());
      auto attrs = tag.attributes();
      while (auto a = attrs.next()) {
        if (!*a) break;
        const auto name = xml_local_name((*a)->name);
        if (name == "t" || name == "si" || name == "ref") continue;
        const char quote = (*a)->raw_value.data()[-1];
        fmt::format_to(std::back_inserter(out), " {}={}{}{}", (*a)->name, quote, (*a)->raw_value,
                       quote);
      }
      out += '>';
      append_escaped_text(out, *text);
      out += "</" + std::string(tag.name()) + ">";
    }
    out += cell.substr(formula->end);
    return emit(out);
  }

  // An edit inside an array formula's range would be undone by the array the next time the
  // workbook is recalculated: refused, unless the program replaces the array's first cell too.
  EngineResult<void> check_array(std::string_view ref) const {
    const auto range = parse_area_ref(ref);
    if (!range) return {};
    const auto& rows = *rows_;
    auto it = std::lower_bound(
        rows.begin(), rows.end(), range->start_row + 1,
        [](const RowPatch& row, std::uint64_t number) { return row.row < number; });
    for (; it != rows.end() && it->row <= range->end_row + 1; ++it) {
      for (const auto& cell : it->cells) {
        if (cell.col < range->start_column + 1 || cell.col > range->end_column + 1) continue;
        const auto first =
            column_number_to_letters(static_cast<std::int64_t>(range->start_column + 1)) +
            std::to_string(range->start_row + 1);
        return std::unexpected(bad(fmt::format(
            "Cell {}{} lies inside the array formula of {}, which is changed only as a whole, "
            "through its first cell {}.",
            column_number_to_letters(cell.col), it->row, ref, first)));
      }
    }
    return {};
  }

  // Copies a row the program leaves alone through its end tag, looking at each formula on the
  // way: one over an array whose range holds a cell the program writes refuses the patch. Every
  // "<" of the row is looked at once.
  EngineResult<bool> copy_row_checking_arrays(std::string_view row_end) {
    const std::string formula_tag = "<" + p_ + "f";
    std::string tag;
    std::size_t scan = pos_;
    while (true) {
      const auto lt = buffer_.find('<', scan);
      if (lt == std::string::npos || buffer_.size() - lt < row_end.size()) {
        // What could begin the end tag or a formula stays for the next read.
        const std::size_t upto = lt == std::string::npos ? buffer_.size() : lt;
        if (auto r = emit_upto(upto); !r) return std::unexpected(std::move(r.error()));
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return false;
        scan = pos_;
        continue;
      }
      const std::string_view at = std::string_view(buffer_).substr(lt);
      if (at.starts_with(row_end)) {
        const std::size_t end = lt + row_end.size();
        if (auto r = emit_upto(end); !r) return std::unexpected(std::move(r.error()));
        return true;
      }
      if (!at.starts_with(formula_tag) || !is_delimiter(at[formula_tag.size()])) {
        scan = lt + 1;
        continue;
      }
      if (auto r = emit_upto(lt); !r) return std::unexpected(std::move(r.error()));
      if (auto r = collect_through(">", kRowTagBound, tag); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = emit(tag); !r) return std::unexpected(std::move(r.error()));
      scan = pos_;
      if (tag.find("array") == std::string::npos) continue;
      std::string_view body(tag);
      body.remove_prefix(1);
      body.remove_suffix(body.ends_with("/>") ? 2 : 1);
      const XmlTag formula(body);
      auto type = read_start_tag_attr(formula, "t");
      auto ref = read_start_tag_attr(formula, "ref");
      if (type && ref && *type == "array" && *ref) {
        if (auto r = check_array(**ref); !r) return std::unexpected(std::move(r.error()));
      }
    }
  }

  EngineResult<void> walk_rows() {
    const auto& rows = *rows_;
    std::uint64_t n = 0;
    std::string start;
    std::string content;
    const std::string row_end = "</" + p_ + "row>";
    while (true) {
      auto found = copy_to_lt();
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::unexpected(bad("Worksheet part ended inside sheetData."));
      auto is_row = at_element("row");
      if (!is_row) return std::unexpected(std::move(is_row.error()));
      if (*is_row) {
        if (auto r = collect_through(">", kRowTagBound, start); !r) return r;
        std::uint64_t number = n + 1;
        if (const auto raw = find_raw_r_attr(start)) {
          std::string_view digits = *raw;
          if (digits.starts_with('+')) digits.remove_prefix(1);
          std::uint64_t value = 0;
          bool ok = !digits.empty() && digits.size() <= 10;
          for (const char c : digits) {
            if (c < '0' || c > '9') ok = false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (ok && value <= 0xFFFFFFFFull) number = value;
        }
        n = number;
        while (next_ < rows.size() && rows[next_].row < n) {
          if (auto r = write_new_row(rows[next_++]); !r) return r;
        }
        const bool self_closing = start.ends_with("/>");
        const bool patched = next_ < rows.size() && rows[next_].row == n;
        std::erase_if(orphans_, [&](const auto& o) { return o.second.last_row < n; });
        if (patched || (!orphans_.empty() && !self_closing)) {
          content.clear();
          if (!self_closing) {
            if (auto r = collect_through(row_end, kRowContentBound, content); !r) return r;
            content.resize(content.size() - row_end.size());
          }
          const auto cells = patched ? std::span<const CellUpsert>(rows[next_++].cells)
                                     : std::span<const CellUpsert>();
          if (auto r = merge_row(start, content, cells, n); !r) return r;
          continue;
        }
        if (auto r = emit(start); !r) return r;
        if (!self_closing) {
          auto copied =
              next_ < rows.size() ? copy_row_checking_arrays(row_end) : copy_through(row_end);
          if (!copied) return std::unexpected(std::move(copied.error()));
          if (!*copied) return std::unexpected(bad("Worksheet part ended inside a row."));
        }
        continue;
      }
      auto look = peek(4);
      if (!look) return std::unexpected(std::move(look.error()));
      // Comments and processing instructions between rows are copied through.
      if (look->starts_with("<!--") || look->starts_with("<?")) {
        auto copied = copy_through(look->starts_with("<!--") ? "-->" : "?>");
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (!*copied) return std::unexpected(bad("Worksheet part ended inside sheetData."));
        continue;
      }
      auto closes = peek(p_.size() + 12);
      if (!closes) return std::unexpected(std::move(closes.error()));
      const bool end_of_sheet_data = closes->starts_with("</" + p_ + "sheetData>");
      // Rows still to write would land after a foreign element: refused
      // rather than written where a reader would take them twice.
      if (!end_of_sheet_data && next_ < rows.size()) {
        return std::unexpected(
            bad("Worksheet sheetData holds an element other than rows where patch rows belong."));
      }
      for (; next_ < rows.size(); ++next_) {
        if (auto r = write_new_row(rows[next_]); !r) return r;
      }
      return copy_rest();
    }
  }

  static constexpr std::size_t kRead = 256 * 1024;
  const PatchSource& source_;
  const PatchSink& sink_;
  const std::vector<RowPatch>* rows_ = nullptr;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::string p_;
  std::size_t next_ = 0;
  // Groups whose first cell was replaced, by index: its place (1-based), its formula as the
  // other cells read it, and the last row of its range.
  struct Orphan {
    std::uint64_t row = 0, column = 0;
    std::string formula;
    std::uint64_t last_row = 0;
  };
  std::map<std::uint32_t, Orphan> orphans_;
};

}  // namespace

EngineResult<void> stream_patch_worksheet(const PatchSource& source, const PatchSink& sink,
                                          const std::vector<RowPatch>& rows) {
  return PatchScanner(source, sink).run(rows);
}

}  // namespace xlsx_engine
