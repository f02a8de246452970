#pragma once
// A worksheet index block and its cell and row records. Each has two JSON
// forms: the stored chunk text (declaration order, whole floats as 5.0), read
// back by `deserialize_chunk_data`, and the reply form (keys in byte order).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "xlsx_engine/model/cell_range.hpp"

namespace xlsx_engine {

// Text, number or boolean; JSON carries no tag for the kind.
using CellValue = std::variant<std::string, double, bool>;

struct RichRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  std::optional<std::string> color;
  std::optional<double> size;
  std::optional<std::string> family;
  std::optional<std::string> vert_align;

  friend bool operator==(const RichRun&, const RichRun&) = default;
};

struct CellRecord {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::optional<CellValue> value;
  std::optional<std::string> formula;
  std::optional<std::string> array_ref;
  std::optional<std::uint64_t> style_index;
  std::optional<std::vector<RichRun>> rich;
  // Stored form only: the cell shows shared string `shared_string` (its text and runs), or
  // the formula of shared group `shared_formula` moved to it, held once for all its cells.
  // A reader of the stored form puts them in place (resolve_stored_cell) before a reply.
  std::optional<std::uint64_t> shared_string;
  std::optional<std::uint32_t> shared_formula;

  friend bool operator==(const CellRecord&, const CellRecord&) = default;
};

struct RowProperty {
  std::uint64_t row = 0;
  std::optional<double> height;
  bool custom_height = false;
  bool hidden = false;
  std::optional<std::uint8_t> outline_level;
  bool collapsed = false;
  std::optional<std::uint64_t> style_index;

  friend bool operator==(const RowProperty&, const RowProperty&) = default;
};

struct ChunkData {
  std::vector<CellRecord> cells;
  std::vector<RowProperty> rows;

  friend bool operator==(const ChunkData&, const ChunkData&) = default;
};

// Reply form. A value is null, a string, a number (null when not finite) or a
// boolean.
nlohmann::json cell_value_to_json(const std::optional<CellValue>& value);
void to_json(nlohmann::json& j, const RichRun& v);
void to_json(nlohmann::json& j, const CellRecord& v);
void to_json(nlohmann::json& j, const RowProperty& v);

// A cell as the writers see it; the texts belong to someone else.
struct CellView {
  enum class Kind : std::uint8_t { None, Text, Number, Bool };
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  Kind kind = Kind::None;
  std::string_view text;
  double number = 0.0;
  bool boolean = false;
  const std::string* formula = nullptr;
  const std::string* array_ref = nullptr;
  std::optional<std::uint64_t> style_index;
  const std::vector<RichRun>* rich = nullptr;
  std::optional<std::uint64_t> shared_string;   // in place of the text and runs
  std::optional<std::uint32_t> shared_formula;  // in place of the formula
};
CellView view_of(const CellRecord& cell);

// What stored cells name in place of holding it: the workbook's shared strings and the
// sheet's shared formula groups, each held once however many cells show it.
struct SharedStringView {
  std::string_view text;
  const std::vector<RichRun>* rich = nullptr;  // null for plain text
  bool plain = false;                          // written in a reply as it stands, between quotes
};
class StoredCellSources {
 public:
  explicit StoredCellSources(std::span<const SharedStringView> strings = {}) : strings_(strings) {}
  virtual ~StoredCellSources() = default;
  // Null past the end of the table; looked up for every text cell a reply shows.
  const SharedStringView* shared_string(std::uint64_t index) const {
    return index < strings_.size() ? &strings_[index] : nullptr;
  }
  // The cell's formula as a reply gives it ("=" and the moved text); none when the group
  // is unknown or does not move there.
  virtual std::optional<std::string> shared_formula(std::uint32_t si, std::uint64_t row,
                                                    std::uint64_t column) const = 0;

 private:
  std::span<const SharedStringView> strings_;
};
// The view of a table's entry, its plain flag worked out.
SharedStringView shared_string_view(std::string_view text, const std::vector<RichRun>* rich);

// Puts in place the text, runs and formula that a stored cell names; without sources they
// stay absent.
void resolve_stored_cell(CellRecord& cell, const StoredCellSources* sources);

// Stored form: one compact object in declaration order.
std::string serialize_chunk_data(const ChunkData& chunk);
void append_stored_cell(std::string& out, const CellView& cell);
void append_stored_row(std::string& out, const RowProperty& row);

// Reply form written straight into text, byte for byte what the reply's JSON
// writer makes of to_json.
void append_reply_cell(std::string& out, const CellRecord& cell);
void append_reply_row(std::string& out, const RowProperty& row);
void append_reply_string(std::string& out, std::string_view text);
void append_reply_double(std::string& out, double value);

// The bytes the replies of one request may take, shared by the threads that write it:
// each counts what it wrote every megabyte or so, and all stop once the sum passes.
struct ReplyBytes {
  explicit ReplyBytes(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> spent{0};
  std::atomic<bool> exceeded{false};
};

// Reply text of the cells and rows of stored chunks, appended chunk by chunk.
struct ChunkReplyText {
  std::string cells;  // comma-separated cell objects, without brackets
  std::string rows;
  std::size_t cell_count = 0;
  std::size_t row_count = 0;
  ReplyBytes* budget = nullptr;  // none: unbounded
  std::size_t counted = 0;       // of cells and rows, already added to the budget

  // Counts what was written since the last count, once that is a megabyte or `now`;
  // false once the budget is spent.
  bool within_budget(bool now = false);
};

// Appends the stored chunk's cells inside `range` and its rows inside the
// range's rows, byte for byte what append_reply_cell and append_reply_row
// write of the decoded records, with what the cells name put in place. The
// error is the JSON reader's sentence; past the budget the text stops short
// and its budget says so.
std::expected<void, std::string> transcode_chunk_to_reply(
    std::string_view text, const CellRange& range, ChunkReplyText& out,
    const StoredCellSources* sources = nullptr);

// One stored cell as a search sees it: views into the chunk text (or into
// scratch space for texts with escapes), valid during the visit only.
struct StoredCellView {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  CellView::Kind kind = CellView::Kind::None;
  std::string_view text;          // Text
  std::string_view number_token;  // Number, as stored
  bool boolean = false;           // Bool
  std::optional<std::string_view> formula;
  std::optional<std::uint64_t> shared_string;  // the text is that shared string's
};

// Visits the cells of a stored chunk text in file order without building
// records. A text not in the engine's compact form is read in full instead,
// after `restart` tells the visitor to drop what it was given. The error is
// the JSON reader's sentence.
std::expected<void, std::string> for_each_stored_cell(
    std::string_view text, const std::function<void(const StoredCellView&)>& visit,
    const std::function<void()>& restart, const StoredCellSources* sources = nullptr);

// Reads a stored chunk text: objects in any key order or arrays in
// declaration order, unknown keys skipped, nothing but whitespace after it.
// The error is the JSON reader's sentence; the caller makes it an engine error.
std::expected<ChunkData, std::string> deserialize_chunk_data(std::string_view text);

}  // namespace xlsx_engine
