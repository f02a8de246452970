#include "xlsx_engine/model/chunk_records.hpp"

#include <array>
#include <cmath>

#include "common/json/json.hpp"
#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;
using pelto::json::Field;
using pelto::json::JsonError;
using pelto::json::Value;
template <class T>
using Result = pelto::json::Result<T>;

namespace {

nlohmann::ordered_json stored_float(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json stored_run(const RichRun& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["text"] = r.text;
  j["bold"] = r.bold;
  j["italic"] = r.italic;
  j["underline"] = r.underline;
  j["strikethrough"] = r.strikethrough;
  if (r.color) j["color"] = *r.color;
  if (r.size) j["size"] = stored_float(*r.size);
  if (r.family) j["family"] = *r.family;
  if (r.vert_align) j["vertAlign"] = *r.vert_align;
  return j;
}

nlohmann::ordered_json stored_cell(const CellRecord& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["row"] = c.row;
  j["column"] = c.column;
  if (!c.value) {
    j["value"] = nullptr;
  } else if (const auto* number = std::get_if<double>(&*c.value)) {
    j["value"] = stored_float(*number);
  } else if (const auto* text = std::get_if<std::string>(&*c.value)) {
    j["value"] = *text;
  } else {
    j["value"] = std::get<bool>(*c.value);
  }
  if (c.formula) j["formula"] = *c.formula;
  if (c.array_ref) j["arrayRef"] = *c.array_ref;
  if (c.style_index) j["styleIndex"] = *c.style_index;
  if (c.rich) {
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    for (const auto& r : *c.rich) runs.push_back(stored_run(r));
    j["rich"] = std::move(runs);
  }
  return j;
}

nlohmann::ordered_json stored_row(const RowProperty& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["row"] = r.row;
  if (r.height) j["height"] = stored_float(*r.height);
  if (r.custom_height) j["customHeight"] = true;
  j["hidden"] = r.hidden;
  if (r.outline_level) j["outlineLevel"] = *r.outline_level;
  if (r.collapsed) j["collapsed"] = true;
  if (r.style_index) j["styleIndex"] = *r.style_index;
  return j;
}

// ---- reading ----

template <class T, class M, class Read>
Field<T> required(std::string_view name, M T::* member, Read read) {
  return Field<T>{name, [member, read](const Value& v, T& out) -> Result<void> {
                    auto r = read(v);
                    if (!r) return std::unexpected(std::move(r.error()));
                    out.*member = std::move(*r);
                    return {};
                  }};
}

// Missing or null both mean none.
template <class T, class M, class Read>
Field<T> optional_field(std::string_view name, std::optional<M> T::* member, Read read) {
  auto keep_none = [](T&) -> Result<void> { return {}; };
  return Field<T>{name,
                  [member, read](const Value& v, T& out) -> Result<void> {
                    if (v.is_null()) {
                      out.*member = std::nullopt;
                      return {};
                    }
                    auto r = read(v);
                    if (!r) return std::unexpected(std::move(r.error()));
                    out.*member = std::move(*r);
                    return {};
                  },
                  keep_none, keep_none};
}

// Missing means false; a present key must hold a boolean.
template <class T>
Field<T> default_false(std::string_view name, bool T::* member) {
  auto keep_false = [](T&) -> Result<void> { return {}; };
  return Field<T>{name,
                  [member](const Value& v, T& out) -> Result<void> {
                    auto r = pelto::json::read_bool(v);
                    if (!r) return std::unexpected(std::move(r.error()));
                    out.*member = *r;
                    return {};
                  },
                  keep_false, keep_false};
}

Result<std::optional<CellValue>> read_cell_value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return std::optional<CellValue>{};
    case Value::Kind::String:
      return std::optional<CellValue>{CellValue{v.text}};
    case Value::Kind::Unsigned:
    case Value::Kind::Integer:
    case Value::Kind::Float: {
      auto number = pelto::json::read_f64(v);
      if (!number) return std::unexpected(std::move(number.error()));
      return std::optional<CellValue>{CellValue{*number}};
    }
    case Value::Kind::Bool:
      return std::optional<CellValue>{CellValue{v.boolean}};
    default:
      return std::unexpected(
          pelto::json::custom_error("data did not match any variant of untagged enum CellValue"));
  }
}

template <class T, class ReadItem>
Result<std::vector<T>> read_list(const Value& v, ReadItem read_item) {
  if (!v.is_array()) return std::unexpected(pelto::json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto r = read_item(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<RichRun> read_run(const Value& v) {
  static const std::array<Field<RichRun>, 9> kFields = {
      required("text", &RichRun::text, pelto::json::read_string),
      required("bold", &RichRun::bold, pelto::json::read_bool),
      required("italic", &RichRun::italic, pelto::json::read_bool),
      required("underline", &RichRun::underline, pelto::json::read_bool),
      required("strikethrough", &RichRun::strikethrough, pelto::json::read_bool),
      optional_field("color", &RichRun::color, pelto::json::read_string),
      optional_field("size", &RichRun::size, pelto::json::read_f64),
      optional_field("family", &RichRun::family, pelto::json::read_string),
      optional_field("vertAlign", &RichRun::vert_align, pelto::json::read_string),
  };
  return pelto::json::read_record(v, "struct RichRun", kFields);
}

Result<CellRecord> read_cell(const Value& v) {
  static const std::array<Field<CellRecord>, 7> kFields = {
      required("row", &CellRecord::row, pelto::json::read_u64),
      required("column", &CellRecord::column, pelto::json::read_u64),
      Field<CellRecord>{"value",
                        [](const Value& item, CellRecord& out) -> Result<void> {
                          auto r = read_cell_value(item);
                          if (!r) return std::unexpected(std::move(r.error()));
                          out.value = std::move(*r);
                          return {};
                        },
                        [](CellRecord&) -> Result<void> { return {}; },
                        [](CellRecord&) -> Result<void> { return {}; }},
      optional_field("formula", &CellRecord::formula, pelto::json::read_string),
      optional_field("arrayRef", &CellRecord::array_ref, pelto::json::read_string),
      optional_field("styleIndex", &CellRecord::style_index, pelto::json::read_u64),
      optional_field("rich", &CellRecord::rich,
                     [](const Value& item) { return read_list<RichRun>(item, read_run); }),
  };
  return pelto::json::read_record(v, "struct CellRecord", kFields);
}

Result<RowProperty> read_row(const Value& v) {
  static const std::array<Field<RowProperty>, 7> kFields = {
      required("row", &RowProperty::row, pelto::json::read_u64),
      optional_field("height", &RowProperty::height, pelto::json::read_f64),
      default_false("customHeight", &RowProperty::custom_height),
      required("hidden", &RowProperty::hidden, pelto::json::read_bool),
      optional_field("outlineLevel", &RowProperty::outline_level, pelto::json::read_u8),
      default_false("collapsed", &RowProperty::collapsed),
      optional_field("styleIndex", &RowProperty::style_index, pelto::json::read_u64),
  };
  return pelto::json::read_record(v, "struct RowProperty", kFields);
}

}  // namespace

nlohmann::json cell_value_to_json(const std::optional<CellValue>& value) {
  if (!value) return nullptr;
  return std::visit([](const auto& v) { return json_write::value(v); }, *value);
}

void to_json(nlohmann::json& j, const RichRun& v) {
  Object(j)
      .always("bold", v.bold)
      .present("color", v.color)
      .present("family", v.family)
      .always("italic", v.italic)
      .present("size", v.size)
      .always("strikethrough", v.strikethrough)
      .always("text", v.text)
      .always("underline", v.underline)
      .present("vertAlign", v.vert_align);
}

void to_json(nlohmann::json& j, const CellRecord& v) {
  Object(j)
      .present("arrayRef", v.array_ref)
      .always("column", v.column)
      .present("formula", v.formula)
      .present("rich", v.rich)
      .always("row", v.row)
      .present("styleIndex", v.style_index);
  j["value"] = cell_value_to_json(v.value);
}

void to_json(nlohmann::json& j, const RowProperty& v) {
  Object(j)
      .if_true("collapsed", v.collapsed)
      .if_true("customHeight", v.custom_height)
      .present("height", v.height)
      .always("hidden", v.hidden)
      .present("outlineLevel", v.outline_level)
      .always("row", v.row)
      .present("styleIndex", v.style_index);
}

std::string serialize_chunk_data(const ChunkData& chunk) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json cells = nlohmann::ordered_json::array();
  for (const auto& c : chunk.cells) cells.push_back(stored_cell(c));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : chunk.rows) rows.push_back(stored_row(r));
  j["cells"] = std::move(cells);
  j["rows"] = std::move(rows);
  return pelto::json::dump(j);
}

std::expected<ChunkData, std::string> deserialize_chunk_data(std::string_view text) {
  auto tree = pelto::json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  static const std::array<Field<ChunkData>, 2> kFields = {
      required("cells", &ChunkData::cells,
               [](const Value& v) { return read_list<CellRecord>(v, read_cell); }),
      required("rows", &ChunkData::rows,
               [](const Value& v) { return read_list<RowProperty>(v, read_row); }),
  };
  auto chunk = pelto::json::read_record(*tree, "struct ChunkData", kFields);
  if (!chunk) return std::unexpected(std::move(chunk.error().message));
  return std::move(*chunk);
}

}  // namespace xlsx_engine
