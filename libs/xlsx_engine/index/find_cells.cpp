#include "xlsx_engine/index/find_cells.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "formula/text_rules.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/index/worksheet_stream.hpp"
#include "xlsx_engine/model/chunk_records.hpp"

namespace xlsx_engine {

namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void fold_into(std::string_view text, std::string& out) {
  out.clear();
  if (is_ascii(text)) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return;
  }
  struct CloseMap {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  thread_local std::unique_ptr<UCaseMap, CloseMap> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CloseMap>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  if (!map) {
    out.assign(text);
    return;
  }
  out.resize(text.size() * 3 + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) {
    out.assign(text);
    return;
  }
  out.resize(static_cast<std::size_t>(n));
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

void decode_code_points(std::string_view text, std::u32string& out) {
  out.clear();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
}

using Token = FindPattern::Token;
using Kind = FindPattern::Kind;

bool number_text_char(char32_t c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-';
}

}  // namespace

std::string fold_case(std::string_view text) {
  std::string out;
  fold_into(text, out);
  return out;
}

std::string number_value_text(double value) {
  if (value == 0) return "0";
  // The shortest digits that read back, laid out the way JavaScript does.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

std::optional<std::string> cell_value_text(const std::optional<CellValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  if (const auto* number = std::get_if<double>(&*value)) return number_value_text(*number);
  return std::string(std::get<bool>(*value) ? "1" : "0");
}

std::optional<FindPattern> compile_find_pattern(std::string_view query, bool match_case,
                                                bool entire_cell, bool wildcards) {
  FindPattern p;
  p.match_case = match_case;
  p.entire_cell = entire_cell;
  p.wildcards = wildcards;
  const std::string folded = match_case ? std::string(query) : fold_case(query);
  p.needle = std::string(trim_unicode_space(folded));
  if (p.needle.empty()) return std::nullopt;
  std::u32string points;
  decode_code_points(p.needle, points);
  if (wildcards) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const char32_t c = points[i];
      if (c == '*') {
        if (p.tokens.empty() || p.tokens.back().kind != Kind::AnyRun) {
          p.tokens.push_back({Kind::AnyRun, 0});
        }
      } else if (c == '?') {
        p.tokens.push_back({Kind::AnyOne, 0});
      } else if (c == '~' && i + 1 < points.size()) {
        p.tokens.push_back({Kind::Literal, points[++i]});
      } else {
        p.tokens.push_back({Kind::Literal, c});
      }
    }
    p.may_match_numbers = std::all_of(p.tokens.begin(), p.tokens.end(), [](const Token& t) {
      return t.kind != Kind::Literal || number_text_char(t.ch);
    });
  } else {
    p.may_match_numbers = std::all_of(points.begin(), points.end(), number_text_char);
  }
  return p;
}

bool match_text(const FindPattern& p, std::string_view candidate) {
  thread_local std::string folded;
  thread_local std::u32string points;
  std::string_view text = candidate;
  if (!p.match_case) {
    fold_into(candidate, folded);
    text = folded;
  }
  if (p.entire_cell) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!p.wildcards) return text == p.needle;
    decode_code_points(text, points);
    return formula::wildcards::matches_whole(p.tokens, points);
  }
  if (!p.wildcards) return formula::find_bytes(text, p.needle) != std::string_view::npos;
  // Matching some part of the text is finding where a match begins: one pass over the text.
  decode_code_points(text, points);
  return formula::wildcards::find_first(p.tokens, points) != formula::wildcards::npos;
}

namespace {

double number_of(std::string_view token) {
  double d = 0;
  std::from_chars(token.data(), token.data() + token.size(), d);
  return d;
}

std::optional<CellValue> value_of(const StoredCellView& cell) {
  switch (cell.kind) {
    case CellView::Kind::Text:
      return CellValue{std::string(cell.text)};
    case CellView::Kind::Number:
      return CellValue{number_of(cell.number_token)};
    case CellView::Kind::Bool:
      return CellValue{cell.boolean};
    case CellView::Kind::None:
      break;
  }
  return std::nullopt;
}

// What a match adds to the reply: its texts, written once as the value and once as the value
// text, and its keys.
std::size_t match_reply_bytes(const FindMatch& m) {
  return 112 + m.sheet_id.size() + 2 * (m.value_text ? m.value_text->size() : 0) +
         (m.formula_text ? m.formula_text->size() : 0);
}

// Whether the text that lookIn selects matches; a number's text is made only
// when the needle could be found in it. A shared string is tested once, however many
// cells show it.
bool cell_matches(const FindPattern& p, LookIn look_in, const StoredCellView& cell,
                  std::unordered_map<std::uint64_t, bool>& shared_hits) {
  const auto value_matches = [&] {
    switch (cell.kind) {
      case CellView::Kind::Text:
        // A short text is matched again sooner than it is looked up.
        if (cell.shared_string && cell.text.size() >= 64) {
          const auto [at, added] = shared_hits.try_emplace(*cell.shared_string, false);
          if (added) at->second = match_text(p, cell.text);
          return at->second;
        }
        return match_text(p, cell.text);
      case CellView::Kind::Number:
        return p.may_match_numbers &&
               match_text(p, number_value_text(number_of(cell.number_token)));
      case CellView::Kind::Bool:
        return p.may_match_numbers && match_text(p, cell.boolean ? "1" : "0");
      case CellView::Kind::None:
        break;
    }
    return false;
  };
  switch (look_in) {
    case LookIn::Values:
      return value_matches();
    case LookIn::Formulas:
      return cell.formula ? match_text(p, *cell.formula) : value_matches();
    case LookIn::FormulasOnly:
      return cell.formula && match_text(p, *cell.formula);
    case LookIn::Both:
      return value_matches() || (cell.formula && match_text(p, *cell.formula));
  }
  return false;
}

}  // namespace

EngineResult<FindCellsResult> handle_find_cells(SessionRegistry& registry,
                                                const FindCellsCommand& command,
                                                const std::atomic<bool>* cancel,
                                                const FindOptions& options) {
  WorkbookSession* session = find_session(registry, command.session_id);
  if (!session) {
    return std::unexpected(EngineError::invalid_request(std::string(kUnknownSessionMessage)));
  }
  const auto pattern = compile_find_pattern(command.query, command.match_case,
                                            command.match_entire_cell, command.wildcards);
  if (!pattern) return std::unexpected(EngineError::invalid_request("Find query is empty."));
  const std::uint64_t limit = std::clamp<std::uint64_t>(command.limit, 1, kFindMatchLimit);

  std::vector<std::size_t> sheets;
  if (command.sheet_id) {
    auto sheet = find_sheet(registry, command.session_id, *command.sheet_id);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    sheets.push_back(sheet->position);
  } else {
    for (std::size_t i = 0; i < session->sheets.size(); ++i) sheets.push_back(i);
  }
  std::optional<std::size_t> cursor_sheet;
  if (command.resume_at) {
    for (std::size_t i = 0; i < session->sheets.size(); ++i) {
      if (session->sheets[i].id == command.resume_at->sheet_id) {
        cursor_sheet = i;
        break;
      }
    }
    if (!cursor_sheet) {
      return std::unexpected(EngineError::invalid_request("Unknown cursor worksheet."));
    }
    std::erase_if(sheets, [&](std::size_t s) { return s < *cursor_sheet; });
  }

  const auto now = [&] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + kFindBudget;
  const auto is_cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
  FindCellsResult result;
  std::size_t reply_bytes = 256;  // what the reply holds besides its matches
  std::size_t chunks_visited = 0;
  const auto stop = [&](const std::string& sheet_id, std::uint64_t row, std::uint64_t column,
                        bool indexing_complete) {
    result.complete = false;
    result.indexing_complete = indexing_complete;
    result.next_cursor = FindNextCursor{sheet_id, row, column};
    return result;
  };

  for (const std::size_t position : sheets) {
    if (is_cancelled()) return std::unexpected(EngineError::cancelled());
    if (auto started = ensure_index_thread(*session, position); !started) {
      return std::unexpected(std::move(started.error()));
    }
    const SheetInfo& info = session->sheets[position];
    if (info.row_count == 0) continue;
    const bool in_cursor_sheet = cursor_sheet && *cursor_sheet == position;
    const std::uint64_t last_chunk = (info.row_count - 1) / kChunkRows;
    const std::uint64_t first_chunk = in_cursor_sheet ? command.resume_at->row / kChunkRows : 0;
    SheetIndex& index = *session->slots[position].index;
    SheetCellSources sources(session->tables);
    std::unordered_map<std::uint64_t, bool> shared_hits;
    for (std::uint64_t chunk = first_chunk; chunk <= last_chunk; ++chunk) {
      if (is_cancelled()) return std::unexpected(EngineError::cancelled());
      // Every chunk but the request's first is held to the budget, so a
      // search over many sheets cannot hold the engine far past it.
      if (chunks_visited++ > 0 && now() >= deadline) {
        return stop(info.id, chunk * kChunkRows, 0, true);
      }
      const std::uint64_t chunk_last_row =
          std::min(chunk * kChunkRows + kChunkRows - 1, info.row_count - 1);
      std::optional<std::filesystem::path> path;
      {
        std::unique_lock lock(index.lock);
        const auto ready = [&] {
          return index.complete ||
                 (index.indexed_through && *index.indexed_through >= chunk_last_row);
        };
        const auto wait_end = std::chrono::steady_clock::now() + kIndexWait;
        try {
          while (!index.error && !ready() && std::chrono::steady_clock::now() < wait_end) {
            index.changed.wait_until(lock, wait_end);
          }
        } catch (const std::system_error&) {
          return std::unexpected(EngineError::io("Worksheet index wait failed."));
        }
        if (index.error) return std::unexpected(EngineError::workbook(*index.error));
        if (!ready()) return stop(info.id, chunk * kChunkRows, 0, false);
        if (auto it = index.chunks.find(chunk); it != index.chunks.end()) path = it->second;
        sources.take_groups(index);
      }
      if (!path) continue;
      auto text = read_chunk_text(*path);
      if (!text) return std::unexpected(std::move(text.error()));
      // The chunk's matches in cell order are kept only as far as the reply can take them, and
      // one more, where the search then stops.
      const std::size_t room = limit - result.matches.size();
      const std::size_t bytes_left =
          options.reply_budget - std::min(options.reply_budget, reply_bytes);
      std::vector<std::pair<FindMatch, std::size_t>> matches;
      std::size_t held = 0;
      const auto in_order = [](const auto& a, const auto& b) {
        return std::pair(a.first.row, a.first.column) < std::pair(b.first.row, b.first.column);
      };
      const auto keep_first = [&] {
        // A chunk holds each cell once, so the order is total.
        std::sort(matches.begin(), matches.end(), in_order);
        std::size_t kept = 0, bytes = 0;
        while (kept < matches.size() && kept <= room && bytes <= bytes_left) {
          bytes += matches[kept++].second;
        }
        matches.resize(kept);
        held = bytes;
      };
      // The flag is read at every cell too: a chunk of long texts is more than a moment's work.
      bool cancelled = false;
      auto scanned = for_each_stored_cell(
          *text,
          [&](const StoredCellView& cell) {
            if (cancelled || (cancelled = is_cancelled())) return;
            if (in_cursor_sheet &&
                std::pair(cell.row, cell.column) <
                    std::pair(command.resume_at->row, command.resume_at->column)) {
              return;
            }
            if (!cell_matches(*pattern, command.look_in, cell, shared_hits)) return;
            FindMatch match;
            match.sheet_id = info.id;
            match.row = cell.row;
            match.column = cell.column;
            match.value = value_of(cell);
            match.value_text = cell_value_text(match.value);
            if (cell.formula) match.formula_text = std::string(*cell.formula);
            const std::size_t bytes = match_reply_bytes(match);
            matches.emplace_back(std::move(match), bytes);
            held += bytes;
            if (held > bytes_left + bytes_left / 2 + (1u << 20) || matches.size() > 2 * room + 16) {
              keep_first();
            }
          },
          [&] {
            matches.clear();
            held = 0;
          },
          &sources);
      if (!scanned) return std::unexpected(EngineError::io(std::move(scanned.error())));
      if (cancelled) return std::unexpected(EngineError::cancelled());
      std::sort(matches.begin(), matches.end(), in_order);
      for (auto& [match, bytes] : matches) {
        if (result.matches.size() >= limit || bytes > options.reply_budget - reply_bytes) {
          // Not even one match fits: the reply cannot be made smaller by resuming.
          if (result.matches.empty()) {
            return std::unexpected(reply_budget_error(options.reply_budget));
          }
          return stop(info.id, match.row, match.column, true);
        }
        reply_bytes += bytes;
        result.matches.push_back(std::move(match));
      }
    }
  }
  result.complete = true;
  result.indexing_complete = true;
  return result;
}

}  // namespace xlsx_engine
