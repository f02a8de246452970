#include "xlsx_engine/sheet/comments.hpp"

#include "common/encoding/encoding.hpp"
#include "formula/a1.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

// The first cell of a ref without "$": B3 for $B$3:C4.
std::string first_cell_key(std::string_view ref) {
  return without_dollars(ref.substr(0, ref.find(':')));
}

std::string first_child_text(const pugi::xml_node& element) {
  const auto child = element.first_child();
  if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
  return {};
}

std::string first_text_node(const pugi::xml_node& element) {
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
  }
  return {};
}

}  // namespace

std::vector<std::string> comment_author_texts(const pugi::xml_node& authors) {
  std::vector<std::string> out;
  for (const auto& child : authors.children()) {
    if (child.type() == pugi::node_element && has_local_name(child, "author")) {
      out.push_back(first_child_text(child));
    }
  }
  return out;
}

std::optional<RawComment> read_legacy_comment(const pugi::xml_node& comment,
                                              const CommentLookups& lookups) {
  const auto ref = attribute_by_local_name(comment, "ref");
  if (!ref) return std::nullopt;
  RawComment out;
  out.ref = std::string(*ref);
  if (auto it = lookups.note_pictures.find(first_cell_key(out.ref));
      it != lookups.note_pictures.end()) {
    out.note_picture = it->second;
  }
  if (auto it = lookups.threads.find(out.ref); it != lookups.threads.end()) {
    const auto& thread = it->second;
    out.author = thread.author;
    out.text = thread.text;
    for (const auto& reply : thread.replies) out.text += "\n\n" + reply.text;
    out.thread = thread;
    return out;
  }
  const auto author_id = parse_unsigned_text(attribute_by_local_name(comment, "authorId"));
  if (author_id && *author_id < lookups.authors.size()) out.author = lookups.authors[*author_id];
  for (const auto& t : descendants_named(comment, "t")) out.text += first_child_text(t);
  return out;
}

std::vector<RawComment> read_legacy_comments(const pugi::xml_node& document,
                                             const CommentLookups& lookups) {
  std::vector<RawComment> out;
  for (const auto& element : descendants_named(document, "comment")) {
    if (auto comment = read_legacy_comment(element, lookups)) out.push_back(std::move(*comment));
  }
  return out;
}

EngineResult<void> read_threaded_comments(Archive& archive, std::string_view threads_part,
                                          CommentThreadMap& threads) {
  auto text = read_optional_metadata_part(archive, threads_part);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};

  auto workbook_rels = read_part_relationship_list(archive, "xl/workbook.xml");
  if (!workbook_rels) return std::unexpected(std::move(workbook_rels.error()));
  std::string persons_part = "xl/persons/person.xml";
  if (const Relationship* person = first_relationship_of_kind(*workbook_rels, "/person")) {
    auto resolved = resolve_relationship_target("xl/workbook.xml", person->target);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    persons_part = std::move(*resolved);
  }
  std::unordered_map<std::string, std::string> persons;
  auto persons_text = read_optional_metadata_part(archive, persons_part);
  if (!persons_text) return std::unexpected(std::move(persons_text.error()));
  if (*persons_text) {
    auto doc = parse_xml_part(**persons_text, persons_part);
    if (!doc) return std::unexpected(std::move(doc.error()));
    persons = read_person_names(**doc);
  }

  auto doc = parse_xml_part(**text, threads_part);
  if (!doc) return std::unexpected(std::move(doc.error()));
  for (const auto& element : descendants_named(**doc, "threadedComment")) {
    const auto ref = attribute_by_local_name(element, "ref");
    if (!ref) continue;
    CommentReply entry;
    if (const auto body = find_child_element(element, "text")) entry.text = first_text_node(body);
    entry.person_id = std::string(attribute_by_local_name(element, "personId").value_or(""));
    entry.id = std::string(attribute_by_local_name(element, "id").value_or(""));
    entry.d_t = std::string(attribute_by_local_name(element, "dT").value_or(""));
    if (auto name = persons.find(entry.person_id); name != persons.end()) {
      entry.author = name->second;
    }
    auto [at, inserted] = threads.try_emplace(std::string(*ref));
    if (!inserted) {
      if (attribute_by_local_name(element, "parentId")) at->second.replies.push_back(entry);
      continue;
    }
    CommentThread& thread = at->second;
    thread.id = std::move(entry.id);
    thread.person_id = std::move(entry.person_id);
    thread.author = std::move(entry.author);
    thread.d_t = std::move(entry.d_t);
    thread.text = std::move(entry.text);
    thread.done = attribute_by_local_name(element, "done") == std::optional<std::string_view>("1");
  }
  return {};
}

std::unordered_map<std::string, std::string> read_vml_comments(Archive& archive,
                                                               std::string_view worksheet_part) {
  std::unordered_map<std::string, std::string> pictures;
  auto rels = read_part_relationship_list(archive, worksheet_part);
  if (!rels) return pictures;
  const Relationship* vml_rel = first_relationship_of_kind(*rels, "/vmlDrawing");
  if (!vml_rel) return pictures;
  auto vml_part = resolve_relationship_target(worksheet_part, vml_rel->target);
  if (!vml_part) return pictures;
  auto vml_rels = read_part_relationships(archive, *vml_part);
  if (!vml_rels) return pictures;
  auto text = read_optional_metadata_part(archive, *vml_part);
  if (!text || !*text) return pictures;
  auto doc = parse_xml_part(**text, *vml_part);
  if (!doc) return pictures;

  auto id_attribute = [](const pugi::xml_node& element) -> std::optional<std::string_view> {
    for (const auto& attr : element.attributes()) {
      const std::string_view local = xml_local_name(attr.name());
      if (local == "id" || local == "relid") return std::string_view(attr.value());
    }
    return std::nullopt;
  };
  for (const auto& shape : descendants_named(**doc, "shape")) {
    const auto data = find_child_element(shape, "ClientData");
    if (!data ||
        attribute_by_local_name(data, "ObjectType") != std::optional<std::string_view>("Note"))
      continue;
    auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
      const auto child = find_child_element(data, name);
      if (!child) return std::nullopt;
      return parse_unsigned_text(pelto::encoding::trim_unicode_white_space(child.text().get()));
    };
    const auto row = number("Row");
    const auto column = number("Column");
    if (!row || !column) continue;
    std::optional<std::string_view> id;
    if (const auto fill = find_child_element(shape, "fill");
        fill && attribute_by_local_name(fill, "type") == std::optional<std::string_view>("frame")) {
      id = id_attribute(fill);
    }
    if (!id) {
      if (const auto image = find_child_element(shape, "imagedata")) id = id_attribute(image);
    }
    if (!id) continue;
    const auto rel = vml_rels->find(std::string(*id));
    if (rel == vml_rels->end()) continue;
    auto path = resolve_relationship_target(*vml_part, rel->second.target);
    if (!path || !media_type_for_path(*path)) continue;
    pictures.insert_or_assign(formula::a1::column_letters(*column) + std::to_string(*row + 1),
                              std::move(*path));
  }
  return pictures;
}

EngineResult<std::vector<RawComment>> read_sheet_comments(Archive& archive,
                                                          std::string_view worksheet_part) {
  auto rels = read_part_relationship_list(archive, worksheet_part);
  if (!rels) return std::unexpected(std::move(rels.error()));
  const Relationship* comments = first_relationship_of_kind(*rels, "/comments");
  if (!comments) return std::vector<RawComment>{};
  auto part = resolve_relationship_target(worksheet_part, comments->target);
  if (!part) return std::unexpected(std::move(part.error()));
  auto text = read_optional_metadata_part(archive, *part);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::vector<RawComment>{};
  CommentLookups lookups;
  if (const Relationship* threads = first_relationship_of_kind(*rels, "/threadedComment")) {
    auto threads_part = resolve_relationship_target(worksheet_part, threads->target);
    if (!threads_part) return std::unexpected(std::move(threads_part.error()));
    auto read = read_threaded_comments(archive, *threads_part, lookups.threads);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  auto doc = parse_xml_part(**text, *part);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (auto authors = first_descendant_named(**doc, "authors")) {
    lookups.authors = comment_author_texts(authors);
  }
  lookups.note_pictures = read_vml_comments(archive, worksheet_part);
  return read_legacy_comments(**doc, lookups);
}

std::vector<CommentInfo> comment_picture_name(std::vector<RawComment> comments,
                                              std::uint64_t& note_pictures) {
  std::vector<CommentInfo> out;
  out.reserve(comments.size());
  for (auto& raw : comments) {
    auto cell = parse_cell_ref(first_cell_key(raw.ref));
    if (!cell) continue;
    CommentInfo info;
    info.row = cell->row;
    info.column = cell->column;
    info.author = std::move(raw.author);
    info.text = std::move(raw.text);
    info.thread = std::move(raw.thread);
    if (raw.note_picture) {
      ++note_pictures;
      info.image = CommentImage{"note-picture-" + std::to_string(note_pictures),
                                std::move(*raw.note_picture)};
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace xlsx_engine
