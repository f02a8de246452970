#include "xlsx_engine/recalc/recalc_cells.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <set>
#include <system_error>

#include "formula/input/cell_input.hpp"
#include "xlsx_engine/convert/convert_workbook.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/external_links.hpp"
#include "xlsx_engine/parts/workbook_part.hpp"
#include "xlsx_engine/recalc/external_links.hpp"
#include "xlsx_engine/recalc/rels_normalize.hpp"

namespace xlsx_engine {

namespace {

EngineError last_io_error() {
  return io_error_to_engine_error(std::error_code(errno, std::system_category()));
}

bool is_name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.' || c == ':';
}

// Finds a formula element, with or without a namespace prefix, across chunk
// boundaries: a tag name cut at the end of a chunk is carried into the next.
class FormulaTagScanner {
 public:
  bool feed(std::string_view chunk) {
    carry_.append(chunk);
    std::string_view text = carry_;
    std::size_t keep_from = text.size();
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_byte(text[j])) ++j;
      if (j == text.size()) {
        if (j - i < 256) keep_from = i;
        break;
      }
      const auto name = text.substr(i + 1, j - i - 1);
      const char after = text[j];
      if ((name == "f" || (name.size() > 2 && name.ends_with(":f"))) &&
          (after == ' ' || after == '/' || after == '>' || after == '\t' || after == '\n' ||
           after == '\r'))
        return true;
    }
    carry_.erase(0, keep_from);
    return false;
  }

 private:
  std::string carry_;
};

// The audit's own opening of the file: the system's error, then the archive's.
EngineResult<Archive> open_for_audit(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_io_error());
  ::close(fd);
  auto archive = Archive::open(path);
  if (!archive) {
    return std::unexpected(EngineError::workbook(fmt::format(
        "The formula engine could not read the workbook archive: {}", archive.error().message)));
  }
  return std::move(*archive);
}

EngineResult<bool> any_worksheet_formula(Archive& archive) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto name = archive.entry_name(i);
    if (!name) {
      return std::unexpected(EngineError::workbook(
          "The formula engine could not read the workbook archive: an entry name is unreadable"));
    }
    if (name->starts_with("xl/worksheets/") && name->ends_with(".xml"))
      names.push_back(std::move(*name));
  }
  std::string buffer(65536, '\0');
  for (const auto& name : names) {
    auto entry = archive.open_exact(name);
    if (!entry) {
      return std::unexpected(EngineError::workbook(
          fmt::format("The formula engine could not read {}: {}", name, entry.error().message)));
    }
    FormulaTagScanner scanner;
    while (true) {
      auto n = entry->read(buffer.data(), buffer.size());
      if (!n) return std::unexpected(EngineError::io(n.error().message));
      if (*n == 0) break;
      if (scanner.feed(std::string_view(buffer.data(), *n))) return true;
    }
  }
  return false;
}

EngineResult<bool> workbook_uses_1904(Archive& archive) {
  auto workbook = read_workbook_xml(archive);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  return workbook->date1904;
}

struct FileStatus {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint64_t length = 0;
};

EngineResult<FileStatus> file_status(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_io_error());
  return FileStatus{st.st_mtim.tv_sec, std::uint32_t(st.st_mtim.tv_nsec),
                    std::uint64_t(st.st_size)};
}

EngineResult<int> find_sheet_index(const RecalcModel& model, const std::string& name) {
  const auto& names = model.workbook.sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return int(i);
  return std::unexpected(EngineError::invalid_request(fmt::format("Unknown sheet: {}", name)));
}

RecalcCell cell_record(const RecalcModel& model, std::string sheet_text, int sheet, int row,
                       int col, bool is_formula) {
  RecalcCell cell;
  cell.sheet = std::move(sheet_text);
  cell.row = std::uint32_t(row);
  cell.column = std::uint32_t(col);
  cell.formatted = model.workbook.formatted_text(sheet, row, col);
  const auto& value = model.workbook.value(sheet, row, col);
  if (value.is_number()) cell.number = value.number();
  if (value.is_bool()) cell.boolean = value.boolean();
  cell.is_error = value.is_error();
  cell.is_formula = is_formula;
  return cell;
}

RecalcCell recalc_cell_at(const RecalcModel& model, int sheet, int row, int col, bool is_formula) {
  return cell_record(model, model.workbook.sheet_name(sheet), sheet, row, col, is_formula);
}

FileValue current_value(const formula::Value& v) {
  switch (v.kind()) {
    case formula::Value::Kind::Bool:
      return v.boolean();
    case formula::Value::Kind::Number:
      return v.number();
    case formula::Value::Kind::Text:
      return v.text_ptr();
    case formula::Value::Kind::Error:
      return v.error();
    default:
      return std::monostate{};
  }
}

bool numbers_equal(double a, double b) {
  if (a == b) return true;
  if (std::isnan(a) && std::isnan(b)) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= 1e-13 * std::max(std::fabs(a), std::fabs(b));
}

// Whether the cached value `old` differs from the recalculated `now`.
bool differs(const FileValue& old, const FileValue& now) {
  if (now.index() == 0) return false;
  if (old.index() != now.index()) return true;
  switch (now.index()) {
    case 1:
      return std::get<bool>(old) != std::get<bool>(now);
    case 2:
      return !numbers_equal(std::get<double>(old), std::get<double>(now));
    case 3:
      return *std::get<formula::TextPtr>(old) != *std::get<formula::TextPtr>(now);
    default:
      return std::get<formula::ErrorCode>(old) != std::get<formula::ErrorCode>(now);
  }
}

struct Snapshot {
  int sheet, row, col;
  FileValue cached;
};

bool outside_sheet(std::uint64_t row, std::uint64_t col) {
  return row >= std::uint64_t(formula::kMaxRows) || col >= std::uint64_t(formula::kMaxColumns);
}

}  // namespace

std::filesystem::path recalc_cache_key(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::filesystem::path(path);
  return canonical;
}

void evict_cached_model(RecalcCache& cache, const std::string& path) {
  cache.models.erase(recalc_cache_key(path));
}

void trim_recalc_cache(RecalcCache& cache) {
  auto oldest = [&](auto&& admit) {
    auto best = cache.models.end();
    for (auto it = cache.models.begin(); it != cache.models.end(); ++it) {
      if (!admit(it->second)) continue;
      if (best == cache.models.end() || it->second.use_stamp < best->second.use_stamp) best = it;
    }
    return best;
  };
  while (cache.models.size() > kMaxCachedModels)
    cache.models.erase(oldest([](const CachedModel&) { return true; }));
  auto large = [](const CachedModel& m) { return m.file_length > kLargeModelFileBytes; };
  while (std::count_if(cache.models.begin(), cache.models.end(),
                       [&](const auto& entry) { return large(entry.second); }) >= 2)
    cache.models.erase(oldest(large));
}

void apply_queued_cache_evictions(RecalcEvictionQueue& queue, RecalcCache& cache) {
  for (const auto& path : queue.take_all()) evict_cached_model(cache, path);
}

EngineResult<RecalcCellsResult> run_recalc_job(RecalcCache& cache,
                                               const RecalcCellsCommand& command,
                                               const formula::EvaluationLimits& limits) {
  auto cancelled = [&] { return limits.cancel && limits.cancel->load(std::memory_order_acquire); };
  if (auto refused = check_recalc_limits(command)) return std::unexpected(std::move(*refused));
  const auto& path = command.path;
  RecalcCellsResult result;

  // The job's one opening of the package: the audit's, which the model's load
  // reads again when it has to.
  std::optional<Archive> opened;
  bool audit = false;
  if (command.report_stale) {
    auto archive = open_for_audit(path);
    if (!archive) return std::unexpected(std::move(archive.error()));
    opened.emplace(std::move(*archive));
    if (command.reads.empty()) {
      auto found = any_worksheet_formula(*opened);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) {
        result.stale.emplace();
        result.stale_spill_cells.emplace();
        result.stale_unrefreshed.emplace();
        return result;
      }
    }
    auto date1904 = workbook_uses_1904(*opened);
    if (!date1904) return std::unexpected(std::move(date1904.error()));
    result.audit_skipped = *date1904;
    audit = !*date1904;
  }

  auto status = file_status(path);
  if (!status) return std::unexpected(std::move(status.error()));

  const auto key = recalc_cache_key(path);
  CachedModel working;
  if (auto node = cache.models.extract(key)) {
    auto& entry = node.mapped();
    bool usable = entry.modified_seconds == status->seconds &&
                  entry.modified_nanoseconds == status->nanoseconds &&
                  entry.file_length == status->length && !audit;
    if (usable && !entry.applied_edits.empty()) {
      std::set<std::tuple<std::string_view, std::uint32_t, std::uint32_t>> asked;
      for (const auto& e : command.edits) asked.emplace(e.sheet, e.row, e.column);
      for (const auto& [cell, input] : entry.applied_edits) {
        if (!asked.contains({std::get<0>(cell), std::get<1>(cell), std::get<2>(cell)})) {
          usable = false;
          break;
        }
      }
    }
    if (usable) {
      working = std::move(entry);
      result.cached = true;
    }
  }
  if (!working.model) {
    auto loaded = opened ? normalize_package_rels(path, *opened) : normalize_package_rels(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    ++cache.loads;
    working.model = std::make_unique<RecalcModel>(std::move(*loaded));
    repair_sheet_quoting(*working.model);
    pin_unevaluable_formula_cells(*working.model);
    working.modified_seconds = status->seconds;
    working.modified_nanoseconds = status->nanoseconds;
    working.file_length = status->length;
  }
  opened.reset();
  if (cancelled()) return std::unexpected(EngineError::cancelled());
  auto& model = *working.model;

  std::vector<Snapshot> formulas, spills;
  if (audit) {
    for (int s = 0; s < int(model.sheets.size()); ++s) {
      for (const auto& cell : model.sheets[s].formula_cells)
        formulas.push_back({s, cell.row, cell.col, cell.cached});
      for (const auto& cell : model.sheets[s].spill_cells)
        spills.push_back({s, cell.row, cell.col, cell.cached});
    }
  }

  bool typed = false;
  for (const auto& edit : command.edits) {
    auto at = std::tuple{edit.sheet, edit.row, edit.column};
    if (auto it = working.applied_edits.find(at);
        it != working.applied_edits.end() && it->second == edit.input)
      continue;
    auto sheet = find_sheet_index(model, edit.sheet);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    if (outside_sheet(edit.row, edit.column)) {
      return std::unexpected(EngineError::workbook(
          fmt::format("Formula engine rejected an edit: row {} column {} is outside the sheet",
                      edit.row, edit.column)));
    }
    auto done =
        formula::type_input(model.workbook, *sheet, int(edit.row), int(edit.column), edit.input);
    if (!done) {
      return std::unexpected(
          EngineError::workbook(fmt::format("Formula engine rejected an edit: {}", done.error())));
    }
    model.forget_unparsed(*sheet, int(edit.row), int(edit.column));
    working.applied_edits[std::move(at)] = edit.input;
    typed = true;
  }

  if (working.use_stamp == 0 || typed) {
    // A model stopped part way is released with the job: the cache never keeps one.
    auto done = working.use_stamp == 0 ? model.workbook.recalculate(limits)
                                       : model.workbook.recalculate_dirty(limits);
    ++cache.evaluations;
    if (!done) return std::unexpected(evaluation_stop_error(done.error(), limits));
  }

  // The reply's cells, counted as they are read: a shared string of a megabyte in each of the
  // 20,000 cells a read may ask for would be a reply of gigabytes.
  std::size_t reply_bytes = 0;
  const auto within_budget = [&](const RecalcCell& cell) {
    reply_bytes += 128 + cell.sheet.size() + cell.formatted.size();
    return reply_bytes <= kReplyByteBudget;
  };
  for (const auto& read : command.reads) {
    auto sheet = find_sheet_index(model, read.sheet);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    const auto& r = read.range;
    if (r.start_row > r.end_row || r.start_column > r.end_column) continue;
    for (auto row = r.start_row; row <= r.end_row; ++row) {
      if (outside_sheet(row, 0)) break;
      for (auto col = r.start_column; col <= r.end_column; ++col) {
        if (outside_sheet(row, col)) break;
        const int ri = int(row), ci = int(col);
        auto text = model.workbook.formatted_text(*sheet, ri, ci);
        const bool is_formula = model.is_formula(*sheet, ri, ci);
        if (!is_formula && text.empty()) continue;
        // The formula text is printed only for the one case that needs it.
        if (is_formula && text == "#NUM!") {
          std::string upper = model.formula_text(*sheet, ri, ci).value_or("");
          for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
          if (upper.find("RATE(") != std::string::npos) continue;
        }
        result.cells.push_back(cell_record(model, read.sheet, *sheet, ri, ci, is_formula));
        if (!within_budget(result.cells.back())) {
          return std::unexpected(reply_budget_error(kReplyByteBudget));
        }
      }
    }
  }

  if (audit) {
    result.stale.emplace();
    result.stale_spill_cells.emplace();
    result.stale_unrefreshed.emplace();
    for (const auto& f : formulas) {
      if (!model.is_formula(f.sheet, f.row, f.col)) continue;
      const auto now = current_value(model.workbook.value(f.sheet, f.row, f.col));
      if (!differs(f.cached, now)) continue;
      const bool unrefreshed = now.index() == 4 && f.cached.index() != 4;
      auto& list = unrefreshed ? *result.stale_unrefreshed : *result.stale;
      list.push_back(recalc_cell_at(model, f.sheet, f.row, f.col, true));
      if (!within_budget(list.back())) return std::unexpected(reply_budget_error(kReplyByteBudget));
    }
    for (const auto& s : spills) {
      if (!model.is_spill_cell(s.sheet, s.row, s.col)) continue;
      const auto now = current_value(model.workbook.value(s.sheet, s.row, s.col));
      if (!differs(s.cached, now)) continue;
      const bool unrefreshed = now.index() == 4 && s.cached.index() != 4;
      auto& list = unrefreshed ? *result.stale_unrefreshed : *result.stale_spill_cells;
      list.push_back(recalc_cell_at(model, s.sheet, s.row, s.col, false));
      if (!within_budget(list.back())) return std::unexpected(reply_budget_error(kReplyByteBudget));
    }
  }

  working.use_stamp = ++cache.use_counter;
  cache.models.insert_or_assign(key, std::move(working));
  trim_recalc_cache(cache);
  return result;
}

EngineResult<ConversionResult> EngineConversionServices::handle_convert_workbook(
    const std::string& path, const std::string& target_path) {
  return convert_workbook(path, target_path);
}

EngineResponse EngineConversionServices::run_recalc_and_respond(const std::string& request_id,
                                                                const RecalcCellsCommand& command) {
  // Known before the lock is taken, so a cancel reaches a request still waiting for it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard running(running_lock_);
    running_.push_back({request_id, cancel});
  }
  struct Forget {
    EngineConversionServices& self;
    const std::shared_ptr<std::atomic<bool>>& flag;
    ~Forget() {
      std::lock_guard running(self.running_lock_);
      std::erase_if(self.running_, [&](const Running& r) { return r.cancel == flag; });
    }
  } forget{*this, cancel};
  formula::EvaluationLimits limits = limits_;
  limits.cancel = cancel.get();

  // A cancel while it waits ends it there, without the lock.
  if (!recalc_lock_.lock_unless(*cancel))
    return build_error_response(request_id, EngineError::cancelled());
  std::lock_guard lock(recalc_lock_, std::adopt_lock);
  apply_queued_cache_evictions(evictions_, cache_);
  auto result = cancel->load(std::memory_order_acquire)
                    ? EngineResult<RecalcCellsResult>(std::unexpected(EngineError::cancelled()))
                    : run_recalc_job(cache_, command, limits);
  EngineResponse response;
  if (!result) {
    response = build_error_response(request_id, result.error());
  } else if (auto value = wrap_value_reply(*result); !value) {
    response = build_error_response(request_id, value.error());
  } else {
    response = build_ok_response(request_id, std::move(*value));
  }
  apply_queued_cache_evictions(evictions_, cache_);
  return response;
}

void EngineConversionServices::evict_recalc_cache_for_path(const std::string& path) {
  std::unique_lock lock(recalc_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    queue_recalc_cache_eviction(path);
    return;
  }
  evict_cached_model(cache_, path);
}

void EngineConversionServices::queue_recalc_cache_eviction(const std::string& path) {
  evictions_.push(path);
}

void EngineConversionServices::cancel_recalc(std::string_view request_id) {
  {
    std::lock_guard running(running_lock_);
    for (auto& r : running_)
      if (r.request_id == request_id) r.cancel->store(true, std::memory_order_release);
  }
  recalc_lock_.wake();
}

EngineResult<nlohmann::json> EngineConversionServices::update_external_links(
    const std::string& path) {
  auto result = xlsx_engine::update_external_links(path);
  if (!result) return std::unexpected(std::move(result.error()));
  return wrap_value_reply(*result);
}

EngineResult<nlohmann::json> EngineConversionServices::read_external_links(
    const std::string& path) {
  auto links = find_external_link_parts(path);
  if (!links) return std::unexpected(std::move(links.error()));
  return wrap_value_reply(describe_external_links(*links));
}

EngineResult<nlohmann::json> EngineConversionServices::list_external_links(
    const std::string& path) {
  auto links = find_external_link_parts(path);
  if (!links) return std::unexpected(std::move(links.error()));
  return list_external_links_result(*links);
}

EngineResult<nlohmann::json> EngineConversionServices::read_external_link_usage(
    const std::string& path) {
  auto usage = xlsx_engine::read_external_link_usage(path);
  if (!usage) return std::unexpected(std::move(usage.error()));
  auto links = wrap_value_reply(*usage);
  if (!links) return links;
  return nlohmann::json{{"links", std::move(*links)}};
}

std::uint64_t EngineConversionServices::evaluations() {
  std::lock_guard lock(recalc_lock_);
  return cache_.evaluations;
}

std::size_t EngineConversionServices::cached_models() {
  std::lock_guard lock(recalc_lock_);
  return cache_.models.size();
}

}  // namespace xlsx_engine
