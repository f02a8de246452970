#include "xlsx_engine/index/read_media.hpp"

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"

namespace xlsx_engine {

std::optional<std::string> find_media_path(WorkbookSession& session, std::string_view id) {
  for (const auto& visual : session.visuals) {
    if (visual.id != id) continue;
    // A visual without a picture ends only the search among visuals.
    if (visual.media_path) return *visual.media_path;
    if (visual.fill_media_path) return *visual.fill_media_path;
    break;
  }
  for (const auto& sheet : session.sheets) {
    for (const auto& image : sheet.cell_images) {
      if (image.id == id) return image.path;
    }
  }
  for (const auto& sheet : session.sheets) {
    for (const auto& comment : sheet.comments) {
      if (comment.image && comment.image->id == id) return comment.image->path;
    }
  }
  for (const auto& slot : session.slots) {
    std::lock_guard lock(slot.index->lock);
    for (const auto& [picture, path] : slot.index->header_footer_media) {
      if (picture == id) return path;
    }
  }
  return std::nullopt;
}

EngineResult<ReadMediaResult> handle_read_media(SessionRegistry& registry,
                                                const ReadMediaCommand& command) {
  WorkbookSession* session = find_session(registry, command.session_id);
  if (!session) {
    return std::unexpected(EngineError::invalid_request(std::string(kUnknownSessionMessage)));
  }
  const auto path = find_media_path(*session, command.visual_id);
  if (!path) return std::unexpected(EngineError::invalid_request("Unknown workbook image."));
  // The package the session opened, even when another file has taken its path since.
  auto archive = session->file ? Archive::open(session->file) : Archive::open(session->source_path);
  if (!archive) return std::unexpected(zip_error_to_engine_error(archive.error()));
  auto entry = open_entry_by_name(*archive, *path);
  if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
  if (entry->declared_size() > kMediaResponseLimit) {
    return std::unexpected(
        EngineError::workbook("Embedded image exceeds the media response limit."));
  }
  const auto media_type = media_type_for_path(*path);
  if (!media_type)
    return std::unexpected(EngineError::workbook("Unsupported embedded image type."));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(entry->declared_size()));
  if (auto read = inflate_entry_bounded(*entry, entry->declared_size(), kMediaResponseLimit, bytes);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return ReadMediaResult{pelto::encoding::base64_encode(bytes), std::string(*media_type)};
}

}  // namespace xlsx_engine
