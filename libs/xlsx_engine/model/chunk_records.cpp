#include "xlsx_engine/model/chunk_records.hpp"

#include <array>
#include <cmath>

#include "common/json/json.hpp"
#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;
using pelto::json::array_of;
using pelto::json::Field;
using pelto::json::field;
using pelto::json::JsonError;
using pelto::json::or_null;
using pelto::json::Result;
using pelto::json::Value;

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

// Missing or null both mean none; a missing flag means false.
Result<RichRun> read_run(const Value& v) {
  static const std::array<Field<RichRun>, 9> kFields = {
      field("text", &RichRun::text),
      field("bold", &RichRun::bold),
      field("italic", &RichRun::italic),
      field("underline", &RichRun::underline),
      field("strikethrough", &RichRun::strikethrough),
      field("color", &RichRun::color).defaulted(),
      field("size", &RichRun::size).defaulted(),
      field("family", &RichRun::family).defaulted(),
      field("vertAlign", &RichRun::vert_align).defaulted(),
  };
  return pelto::json::read_record(v, "struct RichRun", kFields);
}

Result<CellRecord> read_cell(const Value& v) {
  static const std::array<Field<CellRecord>, 7> kFields = {
      field("row", &CellRecord::row),
      field("column", &CellRecord::column),
      field("value", &CellRecord::value, read_cell_value).defaulted(),
      field("formula", &CellRecord::formula).defaulted(),
      field("arrayRef", &CellRecord::array_ref).defaulted(),
      field("styleIndex", &CellRecord::style_index).defaulted(),
      field("rich", &CellRecord::rich, or_null(array_of(read_run))).defaulted(),
  };
  return pelto::json::read_record(v, "struct CellRecord", kFields);
}

Result<RowProperty> read_row(const Value& v) {
  static const std::array<Field<RowProperty>, 7> kFields = {
      field("row", &RowProperty::row),
      field("height", &RowProperty::height).defaulted(),
      field("customHeight", &RowProperty::custom_height).defaulted(),
      field("hidden", &RowProperty::hidden),
      field("outlineLevel", &RowProperty::outline_level).defaulted(),
      field("collapsed", &RowProperty::collapsed).defaulted(),
      field("styleIndex", &RowProperty::style_index).defaulted(),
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
      field("cells", &ChunkData::cells, array_of(read_cell)),
      field("rows", &ChunkData::rows, array_of(read_row)),
  };
  auto chunk = pelto::json::read_record(*tree, "struct ChunkData", kFields);
  if (!chunk) return std::unexpected(std::move(chunk.error().message));
  return std::move(*chunk);
}

}  // namespace xlsx_engine
