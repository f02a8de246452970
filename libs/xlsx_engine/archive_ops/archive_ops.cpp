#include "xlsx_engine/archive_ops/archive_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace fs = std::filesystem;

namespace {

EngineError errno_error(int code) {
  return io_error_to_engine_error(std::error_code(code, std::system_category()));
}

EngineError missing_entry(std::string_view name) {
  return EngineError::workbook(fmt::format("Workbook is missing {}.", name));
}

EngineError file_error(const pelto::files::FileError& error) { return errno_error(error.code); }

// Streams the entry into a fresh private file beside the target, then moves
// it over the target: a failure never leaves a partial entry-N.bin, and a
// link planted under that name is replaced, never written through.
EngineResult<void> extract_entry(ZipEntry& entry, const fs::path& target) {
  auto out = pelto::files::TempFile::create(target, 0600);
  if (!out) return std::unexpected(file_error(out.error()));

  const std::uint64_t declared = entry.declared_size();
  constexpr std::size_t kPiece = 8192;
  constexpr std::size_t kWriteBuffer = 64 * 1024;
  std::string pending;
  pending.reserve(kWriteBuffer);
  char piece[kPiece];
  std::uint64_t total = 0;
  while (true) {
    const std::uint64_t allowed = declared + 1 - total;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, allowed));
    auto n = entry.read(piece, want);
    if (!n) return std::unexpected(EngineError::io(n.error().message));
    if (*n == 0) break;
    total += *n;
    if (total > declared) {
      return std::unexpected(
          EngineError::workbook("ZIP entry inflates past the size it declares."));
    }
    pending.append(piece, *n);
    if (pending.size() >= kWriteBuffer) {
      if (auto w = out->write(pending); !w) return std::unexpected(file_error(w.error()));
      pending.clear();
    }
  }
  if (auto w = out->write(pending); !w) return std::unexpected(file_error(w.error()));
  if (auto r = out->replace_target(); !r) return std::unexpected(file_error(r.error()));
  return {};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-8 apart from a last character that may still be cut short: the reader
// cuts long text anywhere, so its remaining bytes can follow in the next piece.
bool valid_utf8_but_cut_tail(std::string_view text) {
  std::size_t lead = text.size();
  std::size_t trailing = 0;
  while (lead > 0 && trailing < 3 && is_continuation(text[lead - 1])) {
    --lead;
    ++trailing;
  }
  if (lead > 0) {
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > trailing + 1) return is_valid_utf8(text.substr(0, lead - 1));
  }
  return is_valid_utf8(text);
}

}  // namespace

EngineResult<Archive> open_archive(const fs::path& path) {
  {
    pelto::files::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.valid()) return std::unexpected(errno_error(errno));
  }
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(zip_error_to_engine_error(archive.error()));
  if (auto checked = check_zip_entries(*archive); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*archive);
}

std::vector<std::optional<std::string>> archive_entry_names(const Archive& archive) {
  const std::size_t count = archive.entry_count();
  std::vector<std::optional<std::string>> out(count);
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const auto name = archive.entry_name(i);
    if (!name) continue;
    auto normalized = normalize_zip_path(*name);
    if (!normalized || normalized->empty()) continue;
    if (!seen.insert(*normalized).second) continue;
    out[i] = std::move(*normalized);
  }
  return out;
}

EngineResult<std::vector<ManifestEntry>> list_manifest_entries(Archive& archive) {
  const auto names = archive_entry_names(archive);
  std::vector<ManifestEntry> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i] || names[i]->ends_with('/')) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.handle(), i, 0, &st) != 0) {
      zip_error_t* e = zip_get_error(archive.handle());
      return std::unexpected(EngineError::workbook(zip_error_strerror(e)));
    }
    out.push_back(ManifestEntry{*names[i], st.comp_size, st.size, st.crc});
  }
  std::sort(out.begin(), out.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.name < b.name; });
  return out;
}

EngineResult<std::vector<ManifestEntry>> handle_archive_manifest(const std::string& path) {
  auto archive = open_archive(path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  return list_manifest_entries(*archive);
}

EngineResult<std::vector<ExtractedEntry>> handle_read_entries(
    const std::string& path, const std::vector<std::string>& entries,
    const std::string& output_dir) {
  std::error_code ec;
  if (output_dir.empty() || !fs::is_directory(output_dir, ec)) {
    return std::unexpected(EngineError::invalid_request("Entry output directory does not exist."));
  }
  auto archive = open_archive(path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  std::vector<ExtractedEntry> out;
  out.reserve(entries.size());
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const auto& name = entries[n];
    auto entry = open_entry_by_name(*archive, name);
    if (!entry) return std::unexpected(missing_entry(name));
    if (entry->declared_size() > kEntryExtractLimit) {
      return std::unexpected(EngineError::workbook(
          fmt::format("Entry {} is {} bytes uncompressed, above the {} byte patch limit.", name,
                      entry->declared_size(), kEntryExtractLimit)));
    }
    const fs::path target = fs::path(output_dir) / fmt::format("entry-{}.bin", n);
    if (auto written = extract_entry(*entry, target); !written) {
      return std::unexpected(std::move(written.error()));
    }
    out.push_back(ExtractedEntry{name, target.string()});
  }
  return out;
}

EngineResult<bool> xml_text_contains(XmlReader& reader, std::string_view needle) {
  std::string buffer;
  const auto contains = [&] { return buffer.find(needle) != std::string::npos; };
  const auto not_text = [] {
    return std::unexpected(EngineError::workbook("stream did not contain valid UTF-8"));
  };
  // Character data is only searched once the run is known to be text.
  const auto run_matches = [&]() -> EngineResult<bool> {
    if (!is_valid_utf8(buffer)) return not_text();
    return contains();
  };
  // Past the window: a match ends the search, else only a tail long enough
  // for a needle cut at the end is kept. Bytes dropped are checked first.
  const auto after_append = [&]() -> EngineResult<std::optional<bool>> {
    if (buffer.size() <= kScanWindow) return std::nullopt;
    if (contains()) {
      if (!valid_utf8_but_cut_tail(buffer)) return not_text();
      return true;
    }
    const std::size_t keep = needle.size() * 4;
    if (buffer.size() > keep) {
      std::size_t from = buffer.size() - keep;
      while (from < buffer.size() && is_continuation(buffer[from])) ++from;
      if (!is_valid_utf8(std::string_view(buffer).substr(0, from))) return not_text();
      buffer.erase(0, from);
    }
    return std::nullopt;
  };
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    switch (event->kind) {
      case XmlEventKind::Text:
      case XmlEventKind::Reference: {
        if (event->kind == XmlEventKind::Text) {
          buffer.append(event->text);
        } else {
          auto text = resolve_text_reference(event->text);
          if (!text) return std::unexpected(std::move(text.error()));
          buffer += *text;
        }
        auto window = after_append();
        if (!window) return std::unexpected(std::move(window.error()));
        if (window->has_value()) return true;
        break;
      }
      case XmlEventKind::Eof:
        return run_matches();
      default: {
        auto matched = run_matches();
        if (!matched || *matched) return matched;
        buffer.clear();
        break;
      }
    }
  }
}

EngineResult<std::vector<std::string>> handle_scan_entries(const std::string& path,
                                                           const std::vector<std::string>& entries,
                                                           const std::string& needle) {
  if (needle.empty()) {
    return std::unexpected(EngineError::invalid_request("Scan needle must not be empty."));
  }
  auto archive = open_archive(path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  std::vector<std::string> out;
  for (const auto& name : entries) {
    auto entry = open_entry_by_name(*archive, name);
    if (!entry) return std::unexpected(missing_entry(name));
    auto reader = entry_xml_reader(*entry, false);
    auto matched = xml_text_contains(reader, needle);
    if (!matched) return std::unexpected(std::move(matched.error()));
    if (*matched) out.push_back(name);
  }
  return out;
}

}  // namespace xlsx_engine
