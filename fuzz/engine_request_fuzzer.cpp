// The engine's request road on an engine that holds one open workbook. "$S" in the input
// stands for that workbook's session id and "$T" for its first sheet's id, so the mutations
// reach the session commands. Commands that read or write other paths are only read.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/session/open.hpp"

namespace {

using namespace xlsx_engine;

struct Engine {
  EngineState state;
  std::string session_id;
  std::string sheet_id;

  Engine() { install_workbook_handlers(state); }

  void ensure_open() {
    if (find_session(state.sessions, session_id) != nullptr) return;
    OpenCommand open;
    open.path = PELTO_FUZZ_DIR "/corpus/open_workbook/two_sheets.xlsx";
    auto opened = handle_open(state.sessions, open, nullptr);
    if (!opened) pelto::fuzz::fail("the engine harness cannot open its workbook");
    session_id = opened->session_id;
    sheet_id = opened->sheets.at(0).id;
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool touches_other_paths(const RequestCommand& command) {
  return std::holds_alternative<OpenCommand>(command) ||
         std::holds_alternative<ArchiveManifestCommand>(command) ||
         std::holds_alternative<ReadEntriesCommand>(command) ||
         std::holds_alternative<ScanEntriesCommand>(command) ||
         std::holds_alternative<ConvertWorkbookCommand>(command) ||
         std::holds_alternative<SaveArchiveCommand>(command) ||
         std::holds_alternative<RecalcCellsCommand>(command) ||
         std::holds_alternative<UpdateExternalLinksCommand>(command) ||
         std::holds_alternative<ReadExternalLinksCommand>(command) ||
         std::holds_alternative<ListExternalLinksCommand>(command) ||
         std::holds_alternative<ReadExternalLinkUsageCommand>(command);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  engine().ensure_open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Engine& e = engine();
  e.ensure_open();
  std::string text(pelto::fuzz::as_text(data, size));
  replace_all(text, "$S", e.session_id);
  replace_all(text, "$T", e.sheet_id);

  auto request = deserialize_request(text);
  if (request && touches_other_paths(request->command)) return 0;
  auto reply = xlsx_engine_request(e.state, text);
  if (!reply) return 0;
  if (!pelto::json::parse_nlohmann(*reply)) pelto::fuzz::fail("the reply is not JSON: " + *reply);
  if (e.state.poisoned) pelto::fuzz::fail("a request poisoned the engine: " + text);
  return 0;
}
