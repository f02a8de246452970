#include "xlsx_engine/recalc/rels_normalize.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <pugixml.hpp>
#include <system_error>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

namespace {

constexpr std::uint64_t kRelsPartLimit = 67108864;
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";

struct RelsPart {
  std::string entry_name;
  std::string source_part;
  std::size_t entry_index = 0;
};

std::string_view display_source(const std::string& source) {
  return source.empty() ? std::string_view("package root") : std::string_view(source);
}

bool is_namespace_declaration(std::string_view name) {
  return name == "xmlns" || name.starts_with("xmlns:");
}

std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The resolved part name written relative to the folder of the source part.
std::string relative_to_source(std::string_view source, std::string_view resolved) {
  auto from = split_path(source);
  if (!from.empty()) from.pop_back();
  if (source.empty()) from.clear();
  const auto to = split_path(resolved);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out += "../";
  for (std::size_t i = common; i < to.size(); ++i) {
    if (i > common) out.push_back('/');
    out += to[i];
  }
  return out;
}

EngineResult<std::vector<RelsPart>> collect_rels_parts(Archive& archive) {
  std::vector<RelsPart> parts;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto name = archive.entry_name(i);
    if (!name) {
      return std::unexpected(
          zip_error_to_engine_error(ZipError{0, zip_strerror(archive.handle())}));
    }
    if (name->empty() || name->ends_with('/')) continue;
    auto normalized = normalize_zip_path(*name);
    if (!normalized) continue;
    const auto slash = normalized->rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view folder = std::string_view(*normalized).substr(0, slash);
    const std::string_view file = std::string_view(*normalized).substr(slash + 1);
    if (!(folder == "_rels" || folder.ends_with("/_rels"))) continue;
    if (file.size() < 5 || !file.ends_with(".rels")) continue;
    const auto owner = folder.substr(0, folder.size() - 5);  // "" or "D/"
    const auto stem = file.substr(0, file.size() - 5);
    std::string source;
    if (owner.empty()) {
      source = std::string(stem);
    } else {
      if (stem.empty()) continue;
      source = fmt::format("{}/{}", owner.substr(0, owner.size() - 1), stem);
    }
    parts.push_back({*name, std::move(source), i});
  }
  return parts;
}

bool needs_rewrite(const pugi::xml_document& doc) {
  // Iterative, so a deeply nested part cannot exhaust the stack.
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element &&
        xml_local_name(node.name()) == std::string_view("Relationship") &&
        !is_external_target_mode(node) && is_absolute_target(node.attribute("Target").value()))
      return true;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return false;
}

void write_attributes(std::string& out, const pugi::xml_node& element) {
  for (auto a : element.attributes()) {
    if (is_namespace_declaration(a.name())) continue;
    fmt::format_to(std::back_inserter(out), " {}=\"{}\"", xml_local_name(a.name()),
                   escape_xml_attr(a.value()));
  }
}

// The rebuilt part text, or none when no target changed.
EngineResult<std::optional<std::string>> rebuild_part(Archive& archive, const RelsPart& part) {
  auto text = read_rels_part_text(archive, part.entry_index);
  if (!text) return std::unexpected(std::move(text.error()));
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(text->data(), text->size(), pugi::parse_default);
  if (!parsed) {
    return std::unexpected(EngineError::workbook(
        fmt::format("Invalid XML in {}: {}", part.entry_name, parsed.description())));
  }
  const auto root = doc.document_element();
  const auto root_name = xml_local_name(root.name());
  std::string out;
  fmt::format_to(std::back_inserter(out), "<{} xmlns=\"{}\"", root_name, kRelationshipsNamespace);
  write_attributes(out, root);
  out.push_back('>');
  bool changed = false;
  for (auto child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = xml_local_name(child.name());
    fmt::format_to(std::back_inserter(out), "<{}", name);
    const bool relationship = name == "Relationship" && !is_external_target_mode(child);
    for (auto a : child.attributes()) {
      if (is_namespace_declaration(a.name())) continue;
      const auto attr = xml_local_name(a.name());
      std::string value = a.value();
      if (relationship && attr == "Target" && is_absolute_target(value)) {
        auto resolved = resolve_relationship_target(part.source_part, value);
        if (!resolved) {
          return std::unexpected(EngineError::workbook(
              fmt::format("{} relationship target {} could not be resolved: {}",
                          display_source(part.source_part), value, resolved.error().message)));
        }
        if (!open_entry_by_name(archive, *resolved)) {
          return std::unexpected(EngineError::workbook(
              fmt::format("workbook relationship target not found: {} -> {} (resolved from {})",
                          display_source(part.source_part), *resolved, value)));
        }
        std::string rewritten = relative_to_source(part.source_part, *resolved);
        if (auto hash = value.find('#'); hash != std::string::npos && hash + 1 < value.size())
          rewritten += value.substr(hash);
        value = std::move(rewritten);
        changed = true;
      }
      fmt::format_to(std::back_inserter(out), " {}=\"{}\"", attr, escape_xml_attr(value));
    }
    out += "/>";
  }
  fmt::format_to(std::back_inserter(out), "</{}>", root_name);
  if (!changed) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(out)};
}

EngineError archive_error(zip_error_t* error) {
  return zip_error_to_engine_error(ZipError{zip_error_code_zip(error), zip_error_strerror(error)});
}

// Every entry of the package in order, the rebuilt parts with their new text.
EngineResult<std::string> write_copy(
    Archive& archive, const std::vector<std::pair<std::size_t, std::string>>& texts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) {
    auto e = archive_error(&error);
    zip_error_fini(&error);
    return std::unexpected(e);
  }
  zip_source_keep(buffer);
  zip_t* out = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!out) {
    auto e = archive_error(&error);
    zip_error_fini(&error);
    zip_source_free(buffer);
    return std::unexpected(e);
  }
  auto fail = [&](zip_error_t* cause) {
    auto e = archive_error(cause);
    zip_discard(out);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return std::unexpected(e);
  };
  std::size_t next_text = 0;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const char* name = zip_get_name(archive.handle(), i, ZIP_FL_ENC_RAW);
    if (!name) return fail(zip_get_error(archive.handle()));
    zip_source_t* source = nullptr;
    if (next_text < texts.size() && texts[next_text].first == i) {
      const auto& text = texts[next_text++].second;
      source = zip_source_buffer(out, text.data(), text.size(), 0);
    } else {
      source = zip_source_zip(out, archive.handle(), i, 0, 0, -1);
    }
    if (!source) return fail(zip_get_error(out));
    if (zip_file_add(out, name, source, ZIP_FL_ENC_GUESS) < 0) {
      zip_source_free(source);
      return fail(zip_get_error(out));
    }
  }
  if (zip_close(out) != 0) return fail(zip_get_error(out));
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) {
    auto e = archive_error(zip_source_error(buffer));
    zip_source_free(buffer);
    zip_error_fini(&error);
    return std::unexpected(e);
  }
  bytes.resize(st.size);
  const auto n = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  if (n < 0 || std::uint64_t(n) != st.size) {
    auto e = archive_error(zip_source_error(buffer));
    zip_source_free(buffer);
    zip_error_fini(&error);
    return std::unexpected(e);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

std::string workbook_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

EngineResult<RecalcModel> import_archive(Archive& archive) {
  auto model = import_xlsx_model(archive);
  if (!model) return std::unexpected(wrap_import_error(model.error()));
  return std::move(*model);
}

// The package as it is, read from the archive already open on it.
EngineResult<RecalcModel> load_file(const std::string& path, Archive& archive) {
  if (!pelto::encoding::is_valid_utf8(path))
    return std::unexpected(EngineError::invalid_request("Workbook path is not valid UTF-8."));
  if (workbook_name(path).empty())
    return std::unexpected(wrap_import_error("Could not extract workbook name"));
  return import_archive(archive);
}

}  // namespace

bool is_external_target_mode(const pugi::xml_node& element) {
  const auto mode = element.attribute("TargetMode");
  if (!mode) return false;
  const std::string_view value = mode.value();
  constexpr std::string_view kExternal = "external";
  return value.size() == kExternal.size() &&
         std::equal(value.begin(), value.end(), kExternal.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b; });
}

bool is_absolute_target(std::string_view text) {
  const auto trimmed = pelto::encoding::trim_unicode_white_space(text);
  return trimmed.starts_with('/') && !trimmed.starts_with("//");
}

EngineError wrap_import_error(std::string_view cause) {
  return EngineError::workbook(fmt::format("Formula engine import failed: {}", cause));
}

EngineResult<std::string> read_rels_part_text(Archive& archive, std::size_t index) {
  auto entry = archive.open_index(index);
  if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
  if (entry->declared_size() > kRelsPartLimit) {
    return std::unexpected(EngineError::workbook(
        fmt::format("{} is {} bytes uncompressed, above the {} byte metadata part limit.",
                    entry->name(), entry->declared_size(), kRelsPartLimit)));
  }
  std::string text;
  auto read = inflate_entry_bounded(*entry, entry->declared_size(), kRelsPartLimit, text);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!pelto::encoding::is_valid_utf8(text))
    return std::unexpected(
        EngineError::workbook(fmt::format("{} is not valid UTF-8.", entry->name())));
  return text;
}

EngineResult<std::optional<std::string>> rewrite_package_rels(Archive& archive) {
  auto parts = collect_rels_parts(archive);
  if (!parts) return std::unexpected(std::move(parts.error()));
  bool rewrite = false;
  for (const auto& part : *parts) {
    auto text = read_rels_part_text(archive, part.entry_index);
    if (!text) return std::unexpected(std::move(text.error()));
    pugi::xml_document doc;
    if (!doc.load_buffer(text->data(), text->size(), pugi::parse_default)) continue;
    if (needs_rewrite(doc)) {
      rewrite = true;
      break;
    }
  }
  if (!rewrite) return std::optional<std::string>{};
  std::vector<std::pair<std::size_t, std::string>> texts;
  for (const auto& part : *parts) {
    auto rebuilt = rebuild_part(archive, part);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    if (*rebuilt) texts.emplace_back(part.entry_index, std::move(**rebuilt));
  }
  if (texts.empty()) return std::optional<std::string>{};
  auto bytes = write_copy(archive, texts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>{std::move(*bytes)};
}

EngineResult<RecalcModel> normalize_package_rels(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        io_error_to_engine_error(std::error_code(errno, std::system_category())));
  ::close(fd);
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(zip_error_to_engine_error(archive.error()));
  return normalize_package_rels(path, *archive);
}

EngineResult<RecalcModel> normalize_package_rels(const std::string& path, Archive& archive) {
  auto bytes = rewrite_package_rels(archive);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return load_file(path, archive);
  auto copy = Archive::open_memory(**bytes);
  if (!copy) return std::unexpected(wrap_import_error(copy.error().message));
  return import_archive(*copy);
}

}  // namespace xlsx_engine
