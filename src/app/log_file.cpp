#include "app/log_file.hpp"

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
  if (auto made = pelto::files::ensure_dir(path.parent_path()); !made) {
    pelto::log::get("app")->warn("[log] could not open {}: {}", path.string(),
                                 made.error().message);
    return;
  }
  try {
    auto file =
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kLogFileBytes, 3);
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
