#include "xlsx_engine/package/package.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::string_view kUnsafeTarget = "OOXML relationship target is malformed or unsafe.";

std::optional<std::string> fallback_key(std::string_view name) {
  auto normal = normalize_zip_path(name);
  if (!normal) return std::nullopt;
  return pelto::encoding::ascii_lower(*normal);
}

std::string read_error_text(const ZipError& error) {
  if (error.code == ZIP_ER_CRC) return "Invalid checksum";
  return error.message;
}

bool begins_with_scheme(std::string_view text) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return true;
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string_view>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_zip_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view piece = name.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string out = join(kept);
  if (!name.empty() && (name.back() == '/' || name.back() == '\\') && !out.empty())
    out.push_back('/');
  return out;
}

std::expected<ZipEntry, ZipError> open_entry_by_name(Archive& archive, std::string_view name) {
  if (auto index = archive.locate(name)) return archive.open_index(*index);
  std::vector<std::string> candidates{std::string(name)};
  if (auto decoded = percent_decode_target(name); decoded && *decoded != name) {
    candidates.push_back(std::move(*decoded));
  }
  const std::size_t count = archive.entry_count();
  for (const auto& candidate : candidates) {
    auto key = fallback_key(candidate);
    if (!key) continue;
    for (std::size_t i = 0; i < count; ++i) {
      auto entry_name = archive.entry_name(i);
      if (!entry_name) continue;
      if (fallback_key(*entry_name) == key) return archive.open_index(i);
    }
  }
  return archive.open_exact(name);
}

EngineResult<std::optional<std::string>> read_entry_to_string(Archive& archive,
                                                              std::string_view name) {
  auto entry = open_entry_by_name(archive, name);
  if (!entry) return std::optional<std::string>{};
  const std::uint64_t declared = entry->declared_size();
  std::string text;
  // A declared size is only a claim; reserve no more than a modest amount up front.
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, 64u << 20)));
  char chunk[64 * 1024];
  while (true) {
    auto n = entry->read(chunk, sizeof chunk);
    if (!n) return std::unexpected(EngineError::io(read_error_text(n.error())));
    if (*n == 0) break;
    if (text.size() + *n > declared) {
      return std::unexpected(EngineError::io("File is larger than its declared uncompressed size"));
    }
    text.append(chunk, *n);
  }
  if (!is_valid_utf8(text))
    return std::unexpected(EngineError::io("stream did not contain valid UTF-8"));
  return std::optional<std::string>{std::move(text)};
}

EngineResult<std::string> read_required_entry(Archive& archive, std::string_view name) {
  auto text = read_entry_to_string(archive, name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text)
    return std::unexpected(EngineError::workbook(fmt::format("Workbook is missing {}.", name)));
  return std::move(**text);
}

EngineResult<XmlDocument> parse_xml_part(std::string_view text, std::string_view display_name) {
  auto doc = std::make_unique<pugi::xml_document>();
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        EngineError::workbook(fmt::format("Invalid XML in {}: {}", display_name, why)));
  };
  auto parsed = doc->load_buffer(text.data(), text.size(),
                                 pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata,
                                 pugi::encoding_utf8);
  if (!parsed) {
    auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0));
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fail(fmt::format("{} at {}:{}", parsed.description(), line, column));
  }
  for (auto node = doc->first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) return fail("XML with DTD detected");
  }
  return doc;
}

std::optional<std::string> relationships_part_path(std::string_view part_path) {
  std::string_view path = part_path;
  // Trailing separators and "." components do not name a file.
  while (true) {
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  auto slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  if (file.empty() || file == ".." || !is_valid_utf8(file)) return std::nullopt;
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  std::string out;
  if (!parent.empty()) {
    out.append(parent);
    if (!out.ends_with('/')) out.push_back('/');
  }
  out += "_rels/";
  out.append(file);
  out += ".rels";
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

EngineResult<RelationshipList> read_part_relationship_list(Archive& archive,
                                                           std::string_view part_path) {
  auto rels_path = relationships_part_path(part_path);
  if (!rels_path)
    return std::unexpected(EngineError::workbook("Relationship source path is invalid."));
  auto text = read_entry_to_string(archive, *rels_path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return RelationshipList{};
  return parse_relationship_list(**text, *rels_path);
}

EngineResult<RelationshipList> parse_relationship_list(std::string_view text,
                                                       std::string_view display_name) {
  RelationshipList list;
  auto doc = parse_xml_part(text, display_name);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& node : descendants_named(**doc, "Relationship")) {
    auto id = attribute_by_local_name(node, "Id");
    auto target = attribute_by_local_name(node, "Target");
    if (!id || !target) continue;
    auto type = attribute_by_local_name(node, "Type");
    Relationship rel{std::string(*target), std::string(type.value_or(""))};
    auto [at, inserted] = position.try_emplace(std::string(*id), list.size());
    if (inserted) {
      list.emplace_back(std::string(*id), std::move(rel));
    } else {
      list[at->second].second = std::move(rel);
    }
  }
  return list;
}

const Relationship* first_relationship_of_kind(const RelationshipList& rels,
                                               std::string_view type_end) {
  for (const auto& [id, rel] : rels) {
    if (rel.type.ends_with(type_end)) return &rel;
  }
  return nullptr;
}

EngineResult<RelationshipMap> read_part_relationships(Archive& archive,
                                                      std::string_view part_path) {
  auto list = read_part_relationship_list(archive, part_path);
  if (!list) return std::unexpected(std::move(list.error()));
  RelationshipMap map;
  for (auto& [id, rel] : *list) map.emplace(std::move(id), std::move(rel));
  return map;
}

EngineResult<std::string> percent_decode_target(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::unexpected(EngineError::workbook("OOXML relationship target is malformed."));
    }
    int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0)
      return std::unexpected(EngineError::workbook("OOXML relationship target is malformed."));
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  if (!is_valid_utf8(out))
    return std::unexpected(EngineError::workbook("OOXML relationship target is not valid UTF-8."));
  return out;
}

EngineResult<std::string> resolve_relationship_target(std::string_view source_part,
                                                      std::string_view target) {
  std::string_view trimmed = pelto::encoding::trim_unicode_white_space(target);
  if (auto hash = trimmed.find('#'); hash != std::string_view::npos)
    trimmed = trimmed.substr(0, hash);
  auto decoded = percent_decode_target(trimmed);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::string& t = *decoded;
  if (t.empty() || t.find('\0') != std::string::npos || t.starts_with("//") ||
      t.starts_with('\\') || begins_with_scheme(t)) {
    return std::unexpected(EngineError::workbook(std::string(kUnsafeTarget)));
  }
  std::vector<std::string_view> segments;
  std::string source(source_part);
  std::replace(source.begin(), source.end(), '\\', '/');
  if (!t.starts_with('/')) {
    for (auto piece : split_segments(source)) {
      if (!piece.empty() && piece != ".") segments.push_back(piece);
    }
    if (!segments.empty()) segments.pop_back();
  }
  std::string target_text = t;
  std::replace(target_text.begin(), target_text.end(), '\\', '/');
  for (auto piece : split_segments(target_text)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (segments.empty())
        return std::unexpected(EngineError::workbook("OOXML relationship escapes the package."));
      segments.pop_back();
      continue;
    }
    segments.push_back(piece);
  }
  if (segments.empty()) return std::unexpected(EngineError::workbook(std::string(kUnsafeTarget)));
  return join(segments);
}

EngineResult<std::size_t> inflate_entry_bounded(ZipEntry& entry, std::uint64_t declared_size,
                                                std::uint64_t limit, std::string& buffer) {
  const std::uint64_t cap = std::min(limit, declared_size);
  // The reader never hands over more than cap + 1 bytes.
  const std::uint64_t deliver = cap == UINT64_MAX ? cap : cap + 1;
  std::uint64_t total = 0;
  std::size_t step = 8 * 1024;
  const std::size_t base = buffer.size();
  while (total < deliver) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, deliver - total));
    buffer.resize(base + static_cast<std::size_t>(total) + want);
    auto n = entry.read(buffer.data() + base + total, want);
    if (!n) {
      buffer.resize(base + static_cast<std::size_t>(total));
      return std::unexpected(EngineError::io(read_error_text(n.error())));
    }
    total += *n;
    if (*n == 0) break;
    if (*n == want) step = std::min<std::size_t>(step * 2, 64u << 20);
  }
  buffer.resize(base + static_cast<std::size_t>(total));
  if (total > cap)
    return std::unexpected(EngineError::workbook("ZIP entry inflates past the size it declares."));
  return static_cast<std::size_t>(total);
}

std::optional<std::string_view> media_type_for_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);  // a trailing separator names no other file
  auto slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "..") return std::nullopt;
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = file.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  if (auto semi = ext.find(';'); semi != std::string_view::npos) ext = ext.substr(0, semi);
  const std::string lower = pelto::encoding::ascii_lower(ext);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},     {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},     {"bmp", "image/bmp"},   {"webp", "image/webp"},
      {"svg", "image/svg+xml"}, {"emf", "image/x-emf"}, {"wmf", "image/x-wmf"},
      {"emz", "image/x-emz"},   {"wmz", "image/x-wmz"},
  };
  for (const auto& [e, type] : kTypes) {
    if (lower == e) return type;
  }
  return std::nullopt;
}

std::vector<std::string> collect_part_formula_texts(Archive& archive,
                                                    const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    auto text = read_required_entry(archive, path);
    if (!text) continue;
    auto doc = parse_xml_part(*text, path);
    if (!doc) continue;
    for (const auto& node : descendants_named(**doc, "f")) {
      std::string value = node.text().get();
      if (!value.empty()) out.push_back(std::move(value));
    }
  }
  return out;
}

std::vector<bool> pivot_row_field_outline_flags(const pugi::xml_node& node,
                                                const std::vector<pugi::xml_node>& pivot_fields) {
  std::vector<bool> flags;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (!has_local_name(child, "field")) continue;
    bool flag = true;
    if (auto x = attribute_by_local_name(child, "x")) {
      if (auto index = parse_unsigned_decimal(*x); index && *index < pivot_fields.size()) {
        auto outline = attribute_by_local_name(pivot_fields[*index], "outline");
        flag = !(outline && *outline == "0");
      }
    }
    flags.push_back(flag);
  }
  return flags;
}

std::unordered_map<std::string, std::string> read_person_names(const pugi::xml_document& document) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& node : descendants_named(document, "person")) {
    auto id = attribute_by_local_name(node, "id");
    auto name = attribute_by_local_name(node, "displayName");
    if (id && name) names.insert_or_assign(std::string(*id), std::string(*name));
  }
  return names;
}

EngineResult<void> check_zip_entries(Archive& archive) {
  const std::size_t count = archive.entry_count();
  if (count > kMaxZipEntries) {
    return std::unexpected(EngineError::workbook("Workbook contains too many ZIP entries."));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = archive.open_index(i);
    if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
    const auto name = archive.entry_name(i);
    if (!name || !normalize_zip_path(*name)) {
      return std::unexpected(EngineError::workbook("Workbook contains an unsafe ZIP path."));
    }
  }
  return {};
}

}  // namespace xlsx_engine
