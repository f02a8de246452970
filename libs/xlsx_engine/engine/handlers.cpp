#include "xlsx_engine/engine/handlers.hpp"

#include <variant>

#include "xlsx_engine/archive_ops/archive_ops.hpp"
#include "xlsx_engine/archive_ops/save_archive.hpp"
#include "xlsx_engine/index/find_cells.hpp"
#include "xlsx_engine/index/index_commands.hpp"
#include "xlsx_engine/index/read_media.hpp"
#include "xlsx_engine/model/result_builders.hpp"
#include "xlsx_engine/session/open.hpp"

namespace xlsx_engine {

void install_workbook_handlers(EngineState& state) {
  row_of<ReadRangeCommand>(state.commands).handler = [](const RequestCommand& command,
                                                        HandlerContext& context) -> JsonResult {
    auto text = handle_read_range_text(context.sessions, std::get<ReadRangeCommand>(command),
                                       context.reply_budget);
    if (!text) return std::unexpected(std::move(text.error()));
    context.result_text = std::move(*text);
    return nlohmann::json();
  };
  row_of<ReadMediaCommand>(state.commands).handler = [](const RequestCommand& command,
                                                        HandlerContext& context) {
    return build_response(handle_read_media(context.sessions, std::get<ReadMediaCommand>(command)));
  };
  row_of<FindCellsCommand>(state.commands).handler = [](const RequestCommand& command,
                                                        HandlerContext& context) {
    FindOptions options;
    options.reply_budget = context.reply_budget;
    return build_response(handle_find_cells(context.sessions, std::get<FindCellsCommand>(command),
                                            context.cancel.get(), options));
  };
  row_of<ReadRowOutlineCommand>(state.commands).handler = [](const RequestCommand& command,
                                                             HandlerContext& context) {
    return build_response(
        handle_read_row_outline(context.sessions, std::get<ReadRowOutlineCommand>(command)));
  };
  row_of<ReadFormulaCellsCommand>(state.commands).handler = [](const RequestCommand& command,
                                                               HandlerContext& context) {
    return build_response(
        handle_read_formula_cells(context.sessions, std::get<ReadFormulaCellsCommand>(command)));
  };
  row_of<OpenCommand>(state.commands).handler = [](const RequestCommand& command,
                                                   HandlerContext& context) {
    const auto& open = std::get<OpenCommand>(command);
    return build_response(handle_open(context.sessions, open, context.cancel.get()));
  };
  row_of<CloseCommand>(state.commands).handler = [](const RequestCommand& command,
                                                    HandlerContext& context) {
    return build_close_response(
        handle_close(context.sessions, std::get<CloseCommand>(command).session_id));
  };
  row_of<SaveArchiveCommand>(state.commands).handler = [](const RequestCommand& command,
                                                          HandlerContext& context) {
    return build_response(
        handle_save_archive(context.sessions, std::get<SaveArchiveCommand>(command)));
  };
  row_of<ArchiveManifestCommand>(state.commands).handler = [](const RequestCommand& command,
                                                              HandlerContext&) {
    return build_list_response(
        handle_archive_manifest(std::get<ArchiveManifestCommand>(command).path), "entries");
  };
  row_of<ReadEntriesCommand>(state.commands).handler = [](const RequestCommand& command,
                                                          HandlerContext&) {
    const auto& read = std::get<ReadEntriesCommand>(command);
    return build_list_response(handle_read_entries(read.path, read.entries, read.output_dir),
                               "entries");
  };
  row_of<ScanEntriesCommand>(state.commands).handler = [](const RequestCommand& command,
                                                          HandlerContext&) {
    const auto& scan = std::get<ScanEntriesCommand>(command);
    return build_list_response(handle_scan_entries(scan.path, scan.entries, scan.needle),
                               "matches");
  };
}

}  // namespace xlsx_engine
