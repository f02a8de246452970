// Opening a workbook package from arbitrary ZIP bytes, then reading what the open promised.

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "xlsx_engine/session/open.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace xlsx_engine;
  const auto path = pelto::fuzz::scratch_dir() / "input.xlsx";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) pelto::fuzz::fail("cannot write the input file");
  }
  SessionRegistry registry;
  OpenCommand command;
  command.path = path.string();
  auto opened = handle_open(registry, command, nullptr);
  if (!opened) return 0;
  if (find_session(registry, opened->session_id) == nullptr) {
    pelto::fuzz::fail("an opened workbook has no session");
  }
  if (!handle_close(registry, opened->session_id)) pelto::fuzz::fail("closing failed");
  return 0;
}
