#include "xlsx_engine/model/archive_records.hpp"

#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const ManifestEntry& v) {
  Object(j)
      .always("compressedSize", v.compressed_size)
      .always("crc32", v.crc32)
      .always("name", v.name)
      .always("uncompressedSize", v.uncompressed_size);
}

void to_json(nlohmann::json& j, const ExternalLinkInfo& v) {
  Object(j)
      .always("index", v.index)
      .always("rawTarget", v.raw_target)
      .always("reachable", v.reachable)
      .always("sheetNames", v.sheet_names)
      .always("source", v.source);
}

void to_json(nlohmann::json& j, const ValueKind& v) {
  switch (v) {
    case ValueKind::Number:
      j = "number";
      return;
    case ValueKind::Text:
      j = "text";
      return;
    case ValueKind::Boolean:
      j = "boolean";
      return;
    case ValueKind::Error:
      j = "error";
      return;
    case ValueKind::Other:
      break;
  }
  j = nullptr;
}

void to_json(nlohmann::json& j, const RecalcCell& v) {
  Object(j)
      .present("boolean", v.boolean)
      .always("column", v.column)
      .always("formatted", v.formatted)
      .always("isError", v.is_error)
      .always("isFormula", v.is_formula)
      .present("number", v.number)
      .always("row", v.row)
      .always("sheet", v.sheet);
}

}  // namespace xlsx_engine
