#include "xlsx_engine/request/request.hpp"

#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace xlsx_engine {

namespace {

namespace js = pelto::json;
using js::JsonError;
using js::Value;
template <class T>
using Result = js::Result<T>;

// One key of a record: read with `reader` into `member`; `dflt` (when given)
// leaves the record's initial value for an absent key.
template <class T, class M, class R>
js::Field<T> key(std::string_view name, M T::* member, R reader, bool has_default = false) {
  js::Field<T> f{name, [member, reader](const Value& v, T& out) -> Result<void> {
                   auto r = reader(v);
                   if (!r) return std::unexpected(std::move(r.error()));
                   out.*member = std::move(*r);
                   return {};
                 }};
  if (has_default) f.absent = [](T&) -> Result<void> { return {}; };
  return f;
}

constexpr bool kDefault = true;

Result<std::string> str(const Value& v) { return js::read_string(v); }
Result<std::optional<std::string>> opt_str(const Value& v) { return js::read_optional_string(v); }
Result<bool> boolean(const Value& v) { return js::read_bool(v); }
Result<std::uint64_t> u64(const Value& v) { return js::read_u64(v); }
Result<std::uint32_t> u32(const Value& v) { return js::read_u32(v); }

template <class R>
auto array_of(R reader) {
  return [reader](const Value& v) -> Result<std::vector<typename decltype(reader(v))::value_type>> {
    using Item = typename decltype(reader(v))::value_type;
    if (v.kind != Value::Kind::Array) return std::unexpected(js::invalid_type(v, "a sequence"));
    std::vector<Item> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto r = reader(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

template <class R>
auto or_null(R reader) {
  return
      [reader](const Value& v) -> Result<std::optional<typename decltype(reader(v))::value_type>> {
        using Item = typename decltype(reader(v))::value_type;
        if (v.is_null()) return std::optional<Item>{};
        auto r = reader(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<Item>{std::move(*r)};
      };
}

Result<CellRange> cell_range(const Value& v) {
  static const js::Field<CellRange> fields[] = {
      key("startRow", &CellRange::start_row, u64),
      key("endRow", &CellRange::end_row, u64),
      key("startColumn", &CellRange::start_column, u64),
      key("endColumn", &CellRange::end_column, u64),
  };
  return js::read_record(v, "struct CellRange", fields);
}

Result<FindCursor> find_cursor(const Value& v) {
  static const js::Field<FindCursor> fields[] = {
      key("sheetId", &FindCursor::sheet_id, str),
      key("row", &FindCursor::row, u64),
      key("column", &FindCursor::column, u64),
  };
  return js::read_record(v, "struct FindCursor", fields);
}

Result<RecalcRead> recalc_read(const Value& v) {
  static const js::Field<RecalcRead> fields[] = {
      key("sheet", &RecalcRead::sheet, str),
      key("range", &RecalcRead::range, cell_range),
  };
  return js::read_record(v, "struct RecalcRead", fields);
}

Result<RecalcEdit> recalc_edit(const Value& v) {
  static const js::Field<RecalcEdit> fields[] = {
      key("sheet", &RecalcEdit::sheet, str),
      key("row", &RecalcEdit::row, u32),
      key("column", &RecalcEdit::column, u32),
      key("input", &RecalcEdit::input, str),
  };
  return js::read_record(v, "struct RecalcEdit", fields);
}

Result<EntryContent> entry_content(const Value& v) {
  static const js::Field<EntryContent> fields[] = {
      key("name", &EntryContent::name, str),
      key("contentPath", &EntryContent::content_path, str),
  };
  return js::read_record(v, "struct EntryContent", fields);
}

Result<StreamPatchEntry> stream_patch_entry(const Value& v) {
  static const js::Field<StreamPatchEntry> fields[] = {
      key("name", &StreamPatchEntry::name, str),
      key("patchPath", &StreamPatchEntry::patch_path, str),
  };
  return js::read_record(v, "struct StreamPatchEntry", fields);
}

Result<LookIn> look_in(const Value& v) {
  auto by_name = [](std::string_view name) -> Result<LookIn> {
    for (std::size_t i = 0; i < kLookInNames.size(); ++i) {
      if (kLookInNames[i] == name) return static_cast<LookIn>(i);
    }
    return std::unexpected(js::unknown_variant(name, kLookInNames));
  };
  if (v.is_string()) return by_name(v.text);
  if (v.is_object()) {
    if (v.members.size() != 1)
      return std::unexpected(js::invalid_value(v, "map with a single key"));
    const auto& [name, inner] = v.members.front();
    auto which = by_name(name);
    if (!which) return which;
    if (!(inner.is_null() || (inner.is_object() && inner.members.empty()))) {
      return std::unexpected(js::invalid_type(inner, "unit variant"));
    }
    return which;
  }
  return std::unexpected(js::invalid_type(v, "enum LookIn"));
}

template <class T, std::size_t N>
Result<RequestCommand> command_record(const Value& keys, std::string_view expecting,
                                      const std::array<js::Field<T>, N>& fields) {
  auto r = js::read_record(keys, expecting, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return RequestCommand{std::move(*r)};
}

template <class T>
Result<RequestCommand> path_only(const Value& keys, std::string_view expecting) {
  static const std::array<js::Field<T>, 1> fields = {key("path", &T::path, str)};
  return command_record(keys, expecting, fields);
}

Result<RequestCommand> read_command(std::size_t index, const Value& keys) {
  switch (index) {
    case 0: {
      static const std::array<js::Field<OpenCommand>, 3> f = {
          key("path", &OpenCommand::path, str),
          key("locale", &OpenCommand::locale, str, kDefault),
          key("shortDateFormat", &OpenCommand::short_date_format, opt_str, kDefault),
      };
      return command_record(keys, "struct Open", f);
    }
    case 1: {
      static const std::array<js::Field<ReadRangeCommand>, 3> f = {
          key("sessionId", &ReadRangeCommand::session_id, str),
          key("sheetId", &ReadRangeCommand::sheet_id, str),
          key("range", &ReadRangeCommand::range, cell_range),
      };
      return command_record(keys, "struct ReadRange", f);
    }
    case 2: {
      static const std::array<js::Field<CloseCommand>, 1> f = {
          key("sessionId", &CloseCommand::session_id, str)};
      return command_record(keys, "struct Close", f);
    }
    case 3: {
      static const std::array<js::Field<ReadMediaCommand>, 2> f = {
          key("sessionId", &ReadMediaCommand::session_id, str),
          key("visualId", &ReadMediaCommand::visual_id, str),
      };
      return command_record(keys, "struct ReadMedia", f);
    }
    case 4: {
      static const std::array<js::Field<ReadFormulaCellsCommand>, 2> f = {
          key("sessionId", &ReadFormulaCellsCommand::session_id, str),
          key("sheetId", &ReadFormulaCellsCommand::sheet_id, str),
      };
      return command_record(keys, "struct ReadFormulaCells", f);
    }
    case 5: {
      static const std::array<js::Field<FindCellsCommand>, 9> f = {
          key("sessionId", &FindCellsCommand::session_id, str),
          key("sheetId", &FindCellsCommand::sheet_id, opt_str, kDefault),
          key("query", &FindCellsCommand::query, str),
          key("matchCase", &FindCellsCommand::match_case, boolean, kDefault),
          key("matchEntireCell", &FindCellsCommand::match_entire_cell, boolean, kDefault),
          key("lookIn", &FindCellsCommand::look_in, look_in, kDefault),
          key("wildcards", &FindCellsCommand::wildcards, boolean, kDefault),
          key("resumeAt", &FindCellsCommand::resume_at, or_null(find_cursor), kDefault),
          key("limit", &FindCellsCommand::limit, u64, kDefault),
      };
      return command_record(keys, "struct FindCells", f);
    }
    case 6: {
      static const std::array<js::Field<ReadRowOutlineCommand>, 2> f = {
          key("sessionId", &ReadRowOutlineCommand::session_id, str),
          key("sheetId", &ReadRowOutlineCommand::sheet_id, str),
      };
      return command_record(keys, "struct ReadRowOutline", f);
    }
    case 7: {
      static const std::array<js::Field<CancelCommand>, 1> f = {
          key("targetRequestId", &CancelCommand::target_request_id, str)};
      return command_record(keys, "struct Cancel", f);
    }
    case 8:
      return path_only<ArchiveManifestCommand>(keys, "struct ArchiveManifest");
    case 9: {
      static const std::array<js::Field<ReadEntriesCommand>, 3> f = {
          key("path", &ReadEntriesCommand::path, str),
          key("entries", &ReadEntriesCommand::entries, array_of(str)),
          key("outputDir", &ReadEntriesCommand::output_dir, str),
      };
      return command_record(keys, "struct ReadEntries", f);
    }
    case 10: {
      static const std::array<js::Field<ScanEntriesCommand>, 3> f = {
          key("path", &ScanEntriesCommand::path, str),
          key("entries", &ScanEntriesCommand::entries, array_of(str)),
          key("needle", &ScanEntriesCommand::needle, str),
      };
      return command_record(keys, "struct ScanEntries", f);
    }
    case 11: {
      static const std::array<js::Field<ConvertWorkbookCommand>, 2> f = {
          key("path", &ConvertWorkbookCommand::path, str),
          key("targetPath", &ConvertWorkbookCommand::target_path, str),
      };
      return command_record(keys, "struct ConvertWorkbook", f);
    }
    case 12: {
      static const std::array<js::Field<SaveArchiveCommand>, 6> f = {
          key("sourcePath", &SaveArchiveCommand::source_path, str),
          key("targetPath", &SaveArchiveCommand::target_path, str),
          key("replacements", &SaveArchiveCommand::replacements, array_of(entry_content)),
          key("removals", &SaveArchiveCommand::removals, array_of(str)),
          key("additions", &SaveArchiveCommand::additions, array_of(entry_content)),
          key("streamPatches", &SaveArchiveCommand::stream_patches, array_of(stream_patch_entry),
              kDefault),
      };
      return command_record(keys, "struct SaveArchive", f);
    }
    case 13: {
      static const std::array<js::Field<RecalcCellsCommand>, 4> f = {
          key("path", &RecalcCellsCommand::path, str),
          key("edits", &RecalcCellsCommand::edits, array_of(recalc_edit), kDefault),
          key("reads", &RecalcCellsCommand::reads, array_of(recalc_read), kDefault),
          key("reportStale", &RecalcCellsCommand::report_stale, boolean, kDefault),
      };
      return command_record(keys, "struct RecalcCells", f);
    }
    case 14:
      return path_only<UpdateExternalLinksCommand>(keys, "struct UpdateExternalLinks");
    case 15:
      return path_only<ReadExternalLinksCommand>(keys, "struct ReadExternalLinks");
    case 16:
      return path_only<ListExternalLinksCommand>(keys, "struct ListExternalLinks");
    case 17:
      return path_only<ReadExternalLinkUsageCommand>(keys, "struct ReadExternalLinkUsage");
  }
  return std::unexpected(js::custom_error("unknown command"));
}

Result<std::size_t> command_index(const Value& v) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
      if (kCommandNames[i] == v.text) return i;
    }
    return std::unexpected(js::unknown_variant(v.text, kCommandNames));
  }
  if (v.kind == Value::Kind::Unsigned && v.unsigned_number < kCommandNames.size()) {
    return static_cast<std::size_t>(v.unsigned_number);
  }
  if (v.kind == Value::Kind::Unsigned || v.kind == Value::Kind::Integer) {
    return std::unexpected(js::invalid_value(v, "variant index 0 <= i < 18"));
  }
  return std::unexpected(js::invalid_type(v, "variant identifier"));
}

// A byte iterator that remembers the furthest byte the JSON lexer has read,
// so the end of the first value is known without a second tokenizer.
struct ReachIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** reach = nullptr;

  reference operator*() const {
    if (at > *reach) *reach = at;
    return *at;
  }
  ReachIterator& operator++() {
    ++at;
    return *this;
  }
  ReachIterator operator++(int) {
    auto copy = *this;
    ++at;
    return copy;
  }
  friend bool operator==(const ReachIterator& a, const ReachIterator& b) { return a.at == b.at; }
};

// Checks the envelope keys of the top-level object in text order, so a bad
// `version` or `requestId` is reported before a syntax fault further on.
class EnvelopeScan {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  std::optional<JsonError> fault;

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(v);
  }
  bool number_integer(number_integer_t n) {
    Value v;
    v.kind = n < 0 ? Value::Kind::Integer : Value::Kind::Float;
    v.integer_number = n;
    v.float_number = -0.0;
    return scalar(v);
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_number = n;
    return scalar(v);
  }
  bool number_float(number_float_t d, const string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_number = d;
    return scalar(v);
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = s;
    return scalar(v);
  }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ != 1) return true;
    pending_ = Pending::None;
    if (k == "version") {
      if (std::exchange(seen_version_, true)) return fail(js::duplicate_field("version"));
      pending_ = Pending::Version;
    } else if (k == "requestId") {
      if (std::exchange(seen_request_id_, true)) return fail(js::duplicate_field("requestId"));
      pending_ = Pending::RequestId;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Pending { None, Version, RequestId };

  bool open(Value::Kind kind) {
    if (depth_ == 0 && kind != Value::Kind::Object) {
      Value v;
      v.kind = kind;
      return fail(js::invalid_type(v, "struct Request"));
    }
    if (depth_ == 1 && pending_ != Pending::None) {
      Value v;
      v.kind = kind;
      if (!check(v)) return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(const Value& v) {
    if (depth_ == 0) return fail(js::invalid_type(v, "struct Request"));
    if (depth_ == 1 && pending_ != Pending::None) return check(v);
    return true;
  }
  bool check(const Value& v) {
    Pending which = std::exchange(pending_, Pending::None);
    if (which == Pending::Version) {
      if (auto r = js::read_u8(v); !r) return fail(std::move(r.error()));
    } else if (auto r = js::read_string(v); !r) {
      return fail(std::move(r.error()));
    }
    return true;
  }
  bool fail(JsonError e) {
    fault = std::move(e);
    return false;
  }

  int depth_ = 0;
  Pending pending_ = Pending::None;
  bool seen_version_ = false;
  bool seen_request_id_ = false;
};

// The first JSON value of the text and where it ends, or the first fault met
// while reading it (syntax, or an envelope key).
Result<std::pair<Value, std::size_t>> read_first_value(std::string_view text) {
  EnvelopeScan scan;
  const char* reach = text.data();
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(ReachIterator{text.data(), &reach},
                                   ReachIterator{text.data() + text.size(), &reach}, &scan,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (scan.fault) return std::unexpected(std::move(*scan.fault));
    auto whole = js::parse(text);  // for its description of the syntax fault
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::pair<Value, std::size_t>{std::move(*whole), text.size()};
  }
  const std::size_t end = text.empty() ? 0 : static_cast<std::size_t>(reach - text.data()) + 1;
  auto first = js::parse(text.substr(0, end));
  if (!first) {
    auto whole = js::parse(text);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::pair<Value, std::size_t>{std::move(*whole), text.size()};
  }
  return std::pair<Value, std::size_t>{std::move(*first), end};
}

bool only_white_space(std::string_view rest) {
  return rest.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::expected<Request, JsonError> deserialize_request(std::string_view text) {
  auto first = read_first_value(text);
  if (!first) return std::unexpected(std::move(first.error()));
  auto& [root_value, end] = *first;
  Value* root = &root_value;
  if (!root->is_object()) return std::unexpected(js::invalid_type(*root, "struct Request"));

  std::optional<std::uint8_t> version;
  std::optional<std::string> request_id;
  Value rest;
  rest.kind = Value::Kind::Object;
  for (auto& [name, value] : root->members) {
    if (name == "version") {
      if (version) return std::unexpected(js::duplicate_field("version"));
      auto v = js::read_u8(value);
      if (!v) return std::unexpected(std::move(v.error()));
      version = *v;
    } else if (name == "requestId") {
      if (request_id) return std::unexpected(js::duplicate_field("requestId"));
      auto v = js::read_string(value);
      if (!v) return std::unexpected(std::move(v.error()));
      request_id = std::move(*v);
    } else {
      rest.members.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!version) return std::unexpected(js::missing_field("version"));
  if (!request_id) return std::unexpected(js::missing_field("requestId"));

  const Value* command = nullptr;
  for (const auto& [name, value] : rest.members) {
    if (name != "command") continue;
    if (command) return std::unexpected(js::duplicate_field("command"));
    command = &value;
  }
  if (!command) return std::unexpected(js::missing_field("command"));
  auto index = command_index(*command);
  if (!index) return std::unexpected(std::move(index.error()));
  auto parsed = read_command(*index, rest);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!only_white_space(text.substr(end))) {
    auto whole = js::parse(text);  // its description of the trailing text
    return std::unexpected(whole ? js::custom_error("trailing characters")
                                 : std::move(whole.error()));
  }
  return Request{*version, std::move(*request_id), std::move(*parsed)};
}

}  // namespace xlsx_engine
