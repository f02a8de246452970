#include "xlsx_engine/session/open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/colour/style_flags.hpp"
#include "xlsx_engine/colour/theme.hpp"
#include "xlsx_engine/model/source_formats.hpp"
#include "xlsx_engine/package/libzip.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/package_file.hpp"
#include "xlsx_engine/parts/cell_images.hpp"
#include "xlsx_engine/parts/pivot_styles.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/parts/workbook_part.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/sheet/cell_pictures.hpp"
#include "xlsx_engine/sheet/comments.hpp"
#include "xlsx_engine/sheet/defined_names.hpp"
#include "xlsx_engine/sheet/pivot_tables.hpp"
#include "xlsx_engine/sheet/sheet_metadata.hpp"
#include "xlsx_engine/sheet/sparklines.hpp"
#include "xlsx_engine/sheet/tables.hpp"
#include "xlsx_engine/threads/work_pool.hpp"
#include "xlsx_engine/visuals/sheet_visuals.hpp"
#include "xlsx_engine/visuals/vml_objects.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr unsigned char kCompoundFileSignature[8] = {0xD0, 0xCF, 0x11, 0xE0,
                                                     0xA1, 0xB1, 0x1A, 0xE1};

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_acquire);
}

EngineError errno_error(int code) {
  return io_error_to_engine_error(std::error_code(code, std::system_category()));
}

// A compound file (an encrypted package or a legacy workbook) is refused before it is read as
// an archive, with the message that says why.
EngineResult<void> check_file_signature(const PackageFile& file) {
  unsigned char head[8];
  ssize_t n;
  do {
    n = ::pread(file.fd(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_error(errno));
  if (n == 8 && std::memcmp(head, kCompoundFileSignature, 8) == 0) {
    return std::unexpected(EngineError::workbook(std::string(kEncryptedWorkbookMessage)));
  }
  return {};
}

std::string session_name(const std::string& path) {
  const auto name = std::filesystem::path(path).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "workbook.xlsx";
  return name;
}

// What the sheets of one open share: the cell-scan budget, the picture
// counters and the custom table styles, read on the first styled table.
struct SheetReadState {
  Archive& archive;
  const SessionTables& tables;
  const std::vector<CellStyle>& dxf_styles;
  std::uint64_t budget = kOpenCellBudget;
  std::uint64_t note_pictures = 0;
  std::uint64_t cell_pictures = 0;
  std::optional<CustomTableStyleMap> custom_table_styles{};
  // Per sheet, what the drawing pass reads after the last sheet.
  std::vector<SheetVisualSource> visual_sources{};

  const CustomTableStyleMap& custom_styles() {
    if (!custom_table_styles) custom_table_styles = read_dxfs_and_table_styles(archive, dxf_styles);
    return *custom_table_styles;
  }
};

// A worksheet part read ahead on a worker, with the whole budget.
struct PreparedPart {
  std::optional<EngineResult<SheetPartReading>> reading;
  bool budget_used = false;
  std::uint64_t budget_left = kOpenCellBudget;
};

std::optional<std::string> sheet_part_name(const WorkbookSheetEntry& entry,
                                           const WorkbookRelationships& rels) {
  const auto rel = rels.find(entry.relationship_id);
  if (rel == rels.end()) return std::nullopt;
  auto part = resolve_workbook_target(rel->second);
  if (!part) return std::nullopt;
  return std::move(*part);
}

// The parts of the sheets [first, first + count) read at once, each on its
// own archive over the open file. A part whose name does not resolve, or
// whose reading threw, is left to be read in its turn, where its fault is met
// as before. The window keeps at most `count` skeletons in memory.
std::vector<PreparedPart> read_parts_ahead(const SharedPackageFile& file,
                                           const std::vector<WorkbookSheetEntry>& entries,
                                           const WorkbookRelationships& rels,
                                           const ThemePalette& palette, std::size_t first,
                                           std::size_t count, const std::atomic<bool>* cancel) {
  std::vector<PreparedPart> out(count);
  std::vector<std::optional<std::string>> parts(count);
  for (std::size_t k = 0; k < count; ++k) parts[k] = sheet_part_name(entries[first + k], rels);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::optional<Archive> archive;
    while (true) {
      const std::size_t k = next.fetch_add(1);
      if (k >= count || cancelled(cancel)) return;
      if (!parts[k]) continue;
      try {
        if (!archive) {
          auto opened = Archive::open(file);
          if (!opened) return;
          archive.emplace(std::move(*opened));
        }
        PreparedPart& prepared = out[k];
        prepared.reading = read_sheet_part(*archive, *parts[k], palette, prepared.budget_left,
                                           &prepared.budget_used);
      } catch (const std::exception&) {
        out[k].reading.reset();
      }
    }
  };
  // Fewer workers, when the pool is busy, read the same parts.
  engine_pool().together(count - 1, work);
  return out;
}

// Parts below this are read in turn: a worker's own archive costs more than
// reading them.
constexpr std::uint64_t kReadAheadWorth = 256 * 1024;

// Whether at least two parts of the window are large enough to read at once.
bool worth_reading_ahead(const Archive& archive, const std::vector<WorkbookSheetEntry>& entries,
                         const WorkbookRelationships& rels, std::size_t first, std::size_t count) {
  std::size_t large = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto part = sheet_part_name(entries[first + k], rels);
    if (!part) continue;
    const auto index = archive.locate(*part);
    if (!index) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.handle(), *index, ZIP_FL_ENC_GUESS, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_SIZE) && st.size >= kReadAheadWorth) ++large;
  }
  return large >= 2;
}

// How many sheet parts are read at once: one sheet alone is read in turn.
std::size_t read_ahead_width(std::size_t sheets) {
  if (sheets < 2) return 1;
  return std::min<std::size_t>(sheets, engine_pool().fan_out_width());
}

EngineResult<void> read_sheet(const WorkbookSheetEntry& entry, const WorkbookRelationships& rels,
                              SheetReadState& state, SheetInfo& sheet, SheetSlot& slot,
                              std::vector<SessionMedia>& media, PreparedPart* prepared) {
  Archive& archive = state.archive;
  const ThemePalette& palette = state.tables.palette;
  const auto rel = rels.find(entry.relationship_id);
  if (rel == rels.end()) {
    return std::unexpected(EngineError::workbook(
        fmt::format("Missing worksheet relationship {}.", entry.relationship_id)));
  }
  auto part = resolve_workbook_target(rel->second);
  if (!part) return std::unexpected(std::move(part.error()));
  // One pass gives the part's size, the metadata and the skeleton; the
  // skeleton's fault is reported in its turn, after the comments.
  // A reading made ahead stands when the budget it had is the one this sheet
  // has, or when the budget did not count for it.
  std::optional<EngineResult<SheetPartReading>> taken;
  if (prepared && prepared->reading &&
      (!prepared->budget_used || state.budget == kOpenCellBudget)) {
    taken = std::move(*prepared->reading);
    if (prepared->budget_used) state.budget = prepared->budget_left;
  } else {
    taken = read_sheet_part(archive, *part, palette, state.budget);
  }
  auto& reading = *taken;
  if (!reading) return std::unexpected(std::move(reading.error()));
  sheet.source_xml_bytes = reading->declared_size;

  auto tables =
      read_tables(archive, *part, palette.colors,
                  [&state]() -> const CustomTableStyleMap& { return state.custom_styles(); });
  if (!tables) return std::unexpected(std::move(tables.error()));
  sheet.tables = std::move(*tables);

  auto comments = read_sheet_comments(archive, *part);
  if (!comments) return std::unexpected(std::move(comments.error()));
  sheet.comments = comment_picture_name(std::move(*comments), state.note_pictures);

  // The skeleton is what the extension-list and OLE-object readers parse;
  // copying it also proves the rest of the part readable.
  if (!reading->skeleton) return std::unexpected(std::move(reading->skeleton.error()));
  auto sparklines = read_sheet_extensions(*reading->skeleton);
  if (!sparklines) return std::unexpected(std::move(sparklines.error()));
  sheet.sparklines = std::move(*sparklines);
  auto ole_objects = read_vml_objects(archive, *reading->skeleton, *part);
  if (!ole_objects) return std::unexpected(std::move(ole_objects.error()));

  auto pictures = read_dispimg_cells(archive, *part, state.tables.rich_value_pictures,
                                     state.tables.cell_images, state.cell_pictures);
  if (!pictures) return std::unexpected(std::move(pictures.error()));
  sheet.cell_images = std::move(*pictures);

  auto pivots = read_pivot_tables(archive, *part);
  if (!pivots) return std::unexpected(std::move(pivots.error()));
  sheet.pivot_ranges =
      collect_area_refs(*pivots, [](const PivotRecord& record) { return record.location_ref; });
  sheet.pivot_tables = resolve_pivot_styles(*pivots, palette.colors);

  for (const auto& picture : sheet.cell_images)
    media.push_back(SessionMedia{picture.id, picture.path});
  for (const auto& comment : sheet.comments) {
    if (comment.image) media.push_back(SessionMedia{comment.image->id, comment.image->path});
  }

  sheet.id = "sheet-" + entry.sheet_id;
  state.visual_sources.push_back(SheetVisualSource{sheet.id, *part, std::move(*ole_objects)});
  sheet.name = entry.name;
  sheet.hidden = entry.hidden;
  sheet.very_hidden = entry.very_hidden;
  static_cast<SheetMetadata&>(sheet) = std::move(reading->metadata);
  for (const auto& table : sheet.tables) {
    sheet.row_count = std::max(sheet.row_count, table.range.end_row + 1);
    sheet.column_count = std::max(sheet.column_count, table.range.end_column + 1);
  }
  slot.part_path = std::move(*part);
  return {};
}

}  // namespace

EngineResult<OpenResult> handle_open(SessionRegistry& registry, const OpenCommand& command,
                                     const std::atomic<bool>* cancel,
                                     const OpenObserver* observer) {
  if (cancelled(cancel)) return std::unexpected(EngineError::cancelled());
  // The file stays open with the session: later reads see this package even
  // when another file is renamed over the path.
  auto file = open_package_file(command.path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto checked = check_file_signature(**file); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto opened = Archive::open(*file);
  if (!opened) return std::unexpected(zip_error_to_engine_error(opened.error()));
  Archive& archive = *opened;
  if (auto checked = check_zip_entries(archive); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (cancelled(cancel)) return std::unexpected(EngineError::cancelled());

  auto session = std::make_unique<WorkbookSession>();
  auto tables = std::make_shared<SessionTables>();
  OpenResult result;
  result.entry_count = archive.entry_count();

  // The theme, styles and workbook parts feed several readers: each is inflated
  // and parsed once, at the point where its first reader would fail.
  auto theme = read_optional_part_tree(archive, "xl/theme/theme1.xml", "theme1.xml");
  if (!theme) return std::unexpected(std::move(theme.error()));
  if (*theme) tables->palette = read_theme_colors(**theme);
  auto styles_tree = read_optional_part_tree(archive, "xl/styles.xml", "styles.xml");
  if (!styles_tree) return std::unexpected(std::move(styles_tree.error()));
  if (*styles_tree) read_indexed_colors(**styles_tree, tables->palette);
  if (!tables->palette.colors.empty()) {
    result.theme_colors = theme_colors_to_hex(tables->palette.colors);
  }
  const std::optional<ThemeFonts> theme_fonts =
      *theme ? read_theme_fonts(**theme) : std::optional<ThemeFonts>{};
  result.theme_fonts = theme_fonts;
  const StylesOptions style_options{theme_fonts, command.locale, command.short_date_format};
  WorkbookStyles styles =
      *styles_tree ? parse_styles(**styles_tree, tables->palette, style_options) : default_styles();
  // Custom table styles are read from styles.xml again only when a sheet has a
  // styled table. Nothing else reads the two trees: they are freed before the
  // shared strings and the sheets are read.
  theme->reset();
  styles_tree->reset();
  auto strings = read_shared_strings(archive, tables->palette);
  if (!strings) return std::unexpected(std::move(strings.error()));
  tables->shared_strings = std::move(*strings);
  auto workbook_text = read_metadata_part(archive, "xl/workbook.xml");
  if (!workbook_text) return std::unexpected(std::move(workbook_text.error()));
  auto workbook = parse_workbook_xml(*workbook_text);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  auto rels = read_workbook_rels(archive);
  if (!rels) return std::unexpected(std::move(rels.error()));
  tables->rich_value_pictures = read_rich_value_pictures(archive);
  tables->cell_images = read_cell_images(archive);
  tables->date1904 = workbook->date1904;

  SheetReadState state{archive, *tables, styles.dxf_styles};
  const auto& entries = workbook->sheets;
  result.sheets.resize(entries.size());
  session->slots.resize(entries.size());
  const std::size_t width = read_ahead_width(entries.size());
  std::vector<PreparedPart> ahead;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (observer && observer->before_sheet) observer->before_sheet(i);
    if (cancelled(cancel)) return std::unexpected(EngineError::cancelled());
    if (width > 1 && i % width == 0) {
      const std::size_t count = std::min(width, entries.size() - i);
      ahead = worth_reading_ahead(archive, entries, *rels, i, count)
                  ? read_parts_ahead(*file, entries, *rels, tables->palette, i, count, cancel)
                  : std::vector<PreparedPart>(count);
    }
    PreparedPart* prepared = width > 1 ? &ahead[i % width] : nullptr;
    auto read = read_sheet(entries[i], *rels, state, result.sheets[i], session->slots[i],
                           session->media, prepared);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  if (entries.empty()) return std::unexpected(EngineError::workbook(std::string(kNoSheetsMessage)));

  tables->styles = styles.styles;
  tables->style_differs = style_differs_flags(tables->styles);

  std::vector<std::pair<std::string, std::string>> sheet_parts;
  sheet_parts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    sheet_parts.emplace_back(entries[i].name, session->slots[i].part_path);
  }
  auto source_formats = build_source_format_context(sheet_parts, tables->styles);
  auto visuals =
      collect_sheet_visuals(archive, state.visual_sources, tables->palette, source_formats);
  if (!visuals) return std::unexpected(std::move(visuals.error()));
  result.visuals = std::move(*visuals);

  auto names = parse_defined_names(*workbook_text);
  if (!names) return std::unexpected(std::move(names.error()));
  apply_defined_names(*names, result.sheets);
  result.defined_names = std::move(names->names);
  if (cancelled(cancel)) return std::unexpected(EngineError::cancelled());

  const std::string id = pelto::encoding::uuid_v4();
  auto dir = create_session_index_dir(id, cancel);
  if (!dir) return std::unexpected(std::move(dir.error()));

  result.session_id = id;
  result.name = session_name(command.path);
  result.active_tab = workbook->active_tab;
  result.date1904 = workbook->date1904;
  result.workbook_protection = workbook->protection;
  result.styles = std::move(styles.styles);
  result.dxf_styles = std::move(styles.dxf_styles);
  result.normal_font_name = std::move(styles.normal_font_name);
  result.short_date_format = command.short_date_format;

  session->id = id;
  session->source_path = command.path;
  session->disk_identity = (*file)->identity();
  session->file = std::move(*file);
  session->sheets = result.sheets;
  session->tables = std::move(tables);
  session->visuals = result.visuals;
  session->index_dir = dir->path();

  evict_oldest_sessions(registry);
  registry.order.push_back(id);
  registry.sessions[id] = std::move(session);
  dir->keep();
  return result;
}

EngineResult<void> handle_close(SessionRegistry& registry, std::string_view session_id) {
  auto it = registry.sessions.find(std::string(session_id));
  if (it == registry.sessions.end()) {
    return std::unexpected(EngineError::invalid_request(std::string(kUnknownSessionMessage)));
  }
  auto session = std::move(it->second);
  registry.sessions.erase(it);
  std::erase(registry.order, std::string(session_id));
  return shutdown_session(*session);
}

}  // namespace xlsx_engine
