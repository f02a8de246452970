#include "common/log/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>

namespace pelto::log {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  bool console = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may log during exit
  return *r;
}

}  // namespace

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<CapturedLine> lines;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(CapturedLine{std::string(msg.logger_name.begin(), msg.logger_name.end()),
                                 msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
  std::vector<CapturedLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }
};

void init(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  if (!r.console) {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
    r.dist->add_sink(console);
    r.console = true;
  }
  for (auto& [_, l] : r.loggers) l->set_level(level);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  l->set_level(r.level);
  l->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), l);
  return l;
}

std::string redacted(std::string_view value) {
  return "[REDACTED: " + std::to_string(value.size()) + " bytes]";
}

std::string mask(std::string_view value, std::size_t keep) {
  if (value.size() <= keep) return std::string(value.size(), '*');
  return std::string(value.substr(0, keep)) + "***";
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  auto& r = registry();
  // Capture everything, whatever level the console shows.
  std::lock_guard lock(r.mu);
  r.dist->add_sink(sink_);
  for (auto& [_, l] : r.loggers) l->set_level(spdlog::level::trace);
  r.level = spdlog::level::trace;
}

Capture::~Capture() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.dist->remove_sink(sink_);
}

std::vector<CapturedLine> Capture::lines() const { return sink_->snapshot(); }

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t Capture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& l : sink_->snapshot()) {
    if (l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace pelto::log
