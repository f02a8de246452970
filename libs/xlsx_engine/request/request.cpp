#include "xlsx_engine/request/request.hpp"

#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json/sax.hpp"

namespace xlsx_engine {

namespace {

namespace js = pelto::json;
using js::JsonError;
using js::Result;
using js::Value;

using js::array_of;
using js::field;
using js::or_null;

Result<CellRange> cell_range(const Value& v) {
  static const js::Field<CellRange> fields[] = {
      field("startRow", &CellRange::start_row),
      field("endRow", &CellRange::end_row),
      field("startColumn", &CellRange::start_column),
      field("endColumn", &CellRange::end_column),
  };
  return js::read_record(v, "struct CellRange", fields);
}

Result<FindCursor> find_cursor(const Value& v) {
  static const js::Field<FindCursor> fields[] = {
      field("sheetId", &FindCursor::sheet_id),
      field("row", &FindCursor::row),
      field("column", &FindCursor::column),
  };
  return js::read_record(v, "struct FindCursor", fields);
}

Result<RecalcRead> recalc_read(const Value& v) {
  static const js::Field<RecalcRead> fields[] = {
      field("sheet", &RecalcRead::sheet),
      field("range", &RecalcRead::range, cell_range),
  };
  return js::read_record(v, "struct RecalcRead", fields);
}

Result<RecalcEdit> recalc_edit(const Value& v) {
  static const js::Field<RecalcEdit> fields[] = {
      field("sheet", &RecalcEdit::sheet),
      field("row", &RecalcEdit::row),
      field("column", &RecalcEdit::column),
      field("input", &RecalcEdit::input),
  };
  return js::read_record(v, "struct RecalcEdit", fields);
}

Result<EntryContent> entry_content(const Value& v) {
  static const js::Field<EntryContent> fields[] = {
      field("name", &EntryContent::name),
      field("contentPath", &EntryContent::content_path),
  };
  return js::read_record(v, "struct EntryContent", fields);
}

Result<StreamPatchEntry> stream_patch_entry(const Value& v) {
  static const js::Field<StreamPatchEntry> fields[] = {
      field("name", &StreamPatchEntry::name),
      field("patchPath", &StreamPatchEntry::patch_path),
  };
  return js::read_record(v, "struct StreamPatchEntry", fields);
}

Result<LookIn> look_in(const Value& v) {
  return js::read_unit_variant<LookIn>(
      v, {.names = kLookInNames, .expecting = "enum LookIn", .empty_map_is_unit = true});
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
  static const std::array<js::Field<T>, 1> fields = {field("path", &T::path)};
  return command_record(keys, expecting, fields);
}

Result<RequestCommand> read_command(std::size_t index, const Value& keys) {
  switch (index) {
    case command_position<OpenCommand>: {
      static const std::array<js::Field<OpenCommand>, 3> f = {
          field("path", &OpenCommand::path),
          field("locale", &OpenCommand::locale).defaulted_in_objects(),
          field("shortDateFormat", &OpenCommand::short_date_format).defaulted_in_objects(),
      };
      return command_record(keys, "struct Open", f);
    }
    case command_position<ReadRangeCommand>: {
      static const std::array<js::Field<ReadRangeCommand>, 3> f = {
          field("sessionId", &ReadRangeCommand::session_id),
          field("sheetId", &ReadRangeCommand::sheet_id),
          field("range", &ReadRangeCommand::range, cell_range),
      };
      return command_record(keys, "struct ReadRange", f);
    }
    case command_position<CloseCommand>: {
      static const std::array<js::Field<CloseCommand>, 1> f = {
          field("sessionId", &CloseCommand::session_id)};
      return command_record(keys, "struct Close", f);
    }
    case command_position<ReadMediaCommand>: {
      static const std::array<js::Field<ReadMediaCommand>, 2> f = {
          field("sessionId", &ReadMediaCommand::session_id),
          field("visualId", &ReadMediaCommand::visual_id),
      };
      return command_record(keys, "struct ReadMedia", f);
    }
    case command_position<ReadFormulaCellsCommand>: {
      static const std::array<js::Field<ReadFormulaCellsCommand>, 2> f = {
          field("sessionId", &ReadFormulaCellsCommand::session_id),
          field("sheetId", &ReadFormulaCellsCommand::sheet_id),
      };
      return command_record(keys, "struct ReadFormulaCells", f);
    }
    case command_position<FindCellsCommand>: {
      static const std::array<js::Field<FindCellsCommand>, 9> f = {
          field("sessionId", &FindCellsCommand::session_id),
          field("sheetId", &FindCellsCommand::sheet_id).defaulted_in_objects(),
          field("query", &FindCellsCommand::query),
          field("matchCase", &FindCellsCommand::match_case).defaulted_in_objects(),
          field("matchEntireCell", &FindCellsCommand::match_entire_cell).defaulted_in_objects(),
          field("lookIn", &FindCellsCommand::look_in, look_in).defaulted_in_objects(),
          field("wildcards", &FindCellsCommand::wildcards).defaulted_in_objects(),
          field("resumeAt", &FindCellsCommand::resume_at, or_null(find_cursor))
              .defaulted_in_objects(),
          field("limit", &FindCellsCommand::limit).defaulted_in_objects(),
      };
      return command_record(keys, "struct FindCells", f);
    }
    case command_position<ReadRowOutlineCommand>: {
      static const std::array<js::Field<ReadRowOutlineCommand>, 2> f = {
          field("sessionId", &ReadRowOutlineCommand::session_id),
          field("sheetId", &ReadRowOutlineCommand::sheet_id),
      };
      return command_record(keys, "struct ReadRowOutline", f);
    }
    case command_position<CancelCommand>: {
      static const std::array<js::Field<CancelCommand>, 1> f = {
          field("targetRequestId", &CancelCommand::target_request_id)};
      return command_record(keys, "struct Cancel", f);
    }
    case command_position<ArchiveManifestCommand>:
      return path_only<ArchiveManifestCommand>(keys, "struct ArchiveManifest");
    case command_position<ReadEntriesCommand>: {
      static const std::array<js::Field<ReadEntriesCommand>, 3> f = {
          field("path", &ReadEntriesCommand::path),
          field("entries", &ReadEntriesCommand::entries),
          field("outputDir", &ReadEntriesCommand::output_dir),
      };
      return command_record(keys, "struct ReadEntries", f);
    }
    case command_position<ScanEntriesCommand>: {
      static const std::array<js::Field<ScanEntriesCommand>, 3> f = {
          field("path", &ScanEntriesCommand::path),
          field("entries", &ScanEntriesCommand::entries),
          field("needle", &ScanEntriesCommand::needle),
      };
      return command_record(keys, "struct ScanEntries", f);
    }
    case command_position<ConvertWorkbookCommand>: {
      static const std::array<js::Field<ConvertWorkbookCommand>, 2> f = {
          field("path", &ConvertWorkbookCommand::path),
          field("targetPath", &ConvertWorkbookCommand::target_path),
      };
      return command_record(keys, "struct ConvertWorkbook", f);
    }
    case command_position<SaveArchiveCommand>: {
      static const std::array<js::Field<SaveArchiveCommand>, 6> f = {
          field("sourcePath", &SaveArchiveCommand::source_path),
          field("targetPath", &SaveArchiveCommand::target_path),
          field("replacements", &SaveArchiveCommand::replacements, array_of(entry_content)),
          field("removals", &SaveArchiveCommand::removals),
          field("additions", &SaveArchiveCommand::additions, array_of(entry_content)),
          field("streamPatches", &SaveArchiveCommand::stream_patches, array_of(stream_patch_entry))
              .defaulted_in_objects(),
      };
      return command_record(keys, "struct SaveArchive", f);
    }
    case command_position<RecalcCellsCommand>: {
      static const std::array<js::Field<RecalcCellsCommand>, 4> f = {
          field("path", &RecalcCellsCommand::path),
          field("edits", &RecalcCellsCommand::edits, array_of(recalc_edit)).defaulted_in_objects(),
          field("reads", &RecalcCellsCommand::reads, array_of(recalc_read)).defaulted_in_objects(),
          field("reportStale", &RecalcCellsCommand::report_stale).defaulted_in_objects(),
      };
      return command_record(keys, "struct RecalcCells", f);
    }
    case command_position<UpdateExternalLinksCommand>:
      return path_only<UpdateExternalLinksCommand>(keys, "struct UpdateExternalLinks");
    case command_position<ReadExternalLinksCommand>:
      return path_only<ReadExternalLinksCommand>(keys, "struct ReadExternalLinks");
    case command_position<ListExternalLinksCommand>:
      return path_only<ListExternalLinksCommand>(keys, "struct ListExternalLinks");
    case command_position<ReadExternalLinkUsageCommand>:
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
class EnvelopeScan : public js::ValueSax<EnvelopeScan> {
 public:
  std::optional<JsonError> fault;

  bool on_scalar(const Value& v) {
    if (depth_ == 0) return fail(js::invalid_type(v, "struct Request"));
    if (depth_ == 1 && pending_ != Pending::None) return check(v);
    return true;
  }
  bool on_open(Value::Kind kind) {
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
  bool on_close() {
    --depth_;
    return true;
  }
  bool on_key(const std::string& k) {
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
  bool on_parse_error(const nlohmann::detail::exception&) { return false; }

 private:
  enum class Pending { None, Version, RequestId };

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
  const bool ok = js::sax_parse(ReachIterator{text.data(), &reach},
                                ReachIterator{text.data() + text.size(), &reach}, scan,
                                /*strict=*/false);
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

Result<Request> deserialize_request(std::string_view text) {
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
