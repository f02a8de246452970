#pragma once
// Logging: one spdlog logger per module target, all writing through one shared
// sink so that a test can capture every line. Messages carry their own bracketed
// component prefix, such as "[proxy] ".

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::log {

// Sets the process-wide level and the console sink; safe to call more than once.
void init(spdlog::level::level_enum level = spdlog::level::info);

// The logger of a module target ("node_runtime::gateway", "app::proxy", ...).
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The text that stands in a log or audit line for a value that may hold a secret
// or bulky encoded data: "[REDACTED: N bytes]".
std::string redacted(std::string_view value);

// Shows at most the first `keep` characters of a token-like value and hides the rest.
std::string mask(std::string_view value, std::size_t keep = 0);

struct CapturedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// While alive, every line logged through `get` is also recorded (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<CapturedLine> lines() const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace pelto::log
