#include "app/startup/log_file.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "common/files/files.hpp"
#include "common/log/log.hpp"

namespace pelto::app {
namespace {

// Every logger of the log module writes through one shared distributing sink.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  auto logger = pelto::log::get("app");
  if (logger->sinks().empty()) return nullptr;
  return std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger->sinks().front());
}

}  // namespace

LogFile::LogFile(const std::filesystem::path& path) {
  auto dist = shared_sink();
  if (!dist) {
    pelto::log::get("app")->warn("[log] no shared log sink; not writing {}", path.string());
    return;
  }
  if (auto made = pelto::files::ensure_dir(path.parent_path(), pelto::files::kPrivateDirMode);
      !made) {
    pelto::log::get("app")->warn("[log] could not open {}: {}", path.string(),
                                 made.error().message);
    return;
  }
  try {
    // The log is the owner's alone, also each file a rotation opens anew.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* f) {
      if (f != nullptr) (void)::fchmod(::fileno(f), pelto::files::kPrivateFileMode);
    };
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path.string(), kLogFileBytes, 3, /*rotate_on_open=*/false, handlers);
    file->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
    dist->add_sink(file);
    sink_ = file;
  } catch (const std::exception& e) {
    pelto::log::get("app")->warn("[log] could not open {}: {}", path.string(), e.what());
  }
}

LogFile::~LogFile() {
  if (!sink_) return;
  if (auto dist = shared_sink())
    dist->remove_sink(std::static_pointer_cast<spdlog::sinks::sink>(sink_));
}

}  // namespace pelto::app
