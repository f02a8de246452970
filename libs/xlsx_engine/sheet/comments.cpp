#include "xlsx_engine/sheet/comments.hpp"

#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/refs/text_numbers.hpp"
#include "xlsx_engine/refs/xml_tree.hpp"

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

EngineResult<std::vector<RawComment>> read_sheet_comments(Archive& archive,
                                                          std::string_view worksheet_part) {
  auto rels = read_part_relationships(archive, worksheet_part);
  if (!rels) return std::unexpected(std::move(rels.error()));
  const Relationship* comments = nullptr;
  for (const auto& [id, rel] : *rels) {
    if (rel.type.ends_with("/comments")) {
      comments = &rel;
      break;
    }
  }
  if (!comments) return std::vector<RawComment>{};
  auto part = resolve_relationship_target(worksheet_part, comments->target);
  if (!part) return std::unexpected(std::move(part.error()));
  auto text = read_entry_to_string(archive, *part);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::vector<RawComment>{};
  auto doc = parse_xml_part(**text, *part);
  if (!doc) return std::unexpected(std::move(doc.error()));
  CommentLookups lookups;
  if (auto authors = first_descendant_named(**doc, "authors")) {
    lookups.authors = comment_author_texts(authors);
  }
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
