#include "xlsx_engine/sheet/defined_names.hpp"

#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

struct PendingName {
  std::string name;
  bool hidden = false;
  std::optional<std::uint64_t> sheet_index;
  std::string text;
};

void finish(PendingName&& pending, DefinedNamesResult& out) {
  if (pending.sheet_index) out.scoped_sheets.insert(*pending.sheet_index);
  if (pending.text.empty()) return;
  if (!pending.name.starts_with("_xlnm")) {
    if (pending.hidden) return;
    out.names.push_back(DefinedNameInfo{std::move(pending.name),
                                        normalize_formula_text(pending.text), pending.sheet_index});
    return;
  }
  if (pending.text.size() > kBuiltinNameTextLimit || !pending.sheet_index) return;
  auto& entry = out.print_areas[*pending.sheet_index];
  if (pending.name == "_xlnm.Print_Area") {
    entry.print_area = std::move(pending.text);
  } else if (pending.name == "_xlnm.Print_Titles") {
    entry.print_titles = std::move(pending.text);
  }
}

}  // namespace

EngineResult<DefinedNamesResult> parse_defined_names(std::string_view workbook_xml) {
  DefinedNamesResult out;
  std::optional<PendingName> pending;
  XmlReader reader(workbook_xml);
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    const auto& e = *event;
    switch (e.kind) {
      case XmlEventKind::Eof:
        return out;
      case XmlEventKind::Start: {
        const XmlTag tag = e.tag();
        if (tag.local_name() != "definedName") break;
        auto name = read_start_tag_attr(tag, "name");
        if (!name) return std::unexpected(name.error());
        auto hidden = read_start_tag_attr(tag, "hidden");
        if (!hidden) return std::unexpected(hidden.error());
        auto sheet = read_start_tag_attr(tag, "localSheetId");
        if (!sheet) return std::unexpected(sheet.error());
        if (!*name || (*name)->empty()) {
          pending.reset();
          break;
        }
        PendingName p;
        p.name = std::move(**name);
        p.hidden = attr_flag(*hidden);
        p.sheet_index = attr_unsigned(*sheet);
        pending = std::move(p);
        break;
      }
      case XmlEventKind::Text:
        if (pending) {
          auto text = unescape_xml_value(e.text);
          if (!text) return std::unexpected(xml_error_to_engine_error(text.error()));
          pending->text += *text;
        }
        break;
      case XmlEventKind::CData:
        if (pending) pending->text += e.text;
        break;
      case XmlEventKind::Reference:
        if (pending) {
          auto text = resolve_text_reference(e.text);
          if (!text) return std::unexpected(text.error());
          pending->text += *text;
        }
        break;
      case XmlEventKind::End:
        if (xml_local_name(e.text) == "definedName" && pending) {
          auto taken = std::move(*pending);
          pending.reset();
          finish(std::move(taken), out);
        }
        break;
      default:
        break;
    }
  }
}

void apply_defined_names(const DefinedNamesResult& names, std::vector<SheetInfo>& sheets) {
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    auto& sheet = sheets[i];
    if (auto it = names.print_areas.find(i); it != names.print_areas.end()) {
      sheet.print_area = it->second.print_area;
      sheet.print_titles = it->second.print_titles;
    }
    sheet.has_scoped_defined_names = names.scoped_sheets.contains(i);
  }
}

}  // namespace xlsx_engine
