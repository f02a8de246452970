#pragma once
// Test-only: environment variables changed for a scope and put back as they were
// afterwards, so tests that change them leave the rest of the process untouched.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelto::test {

// Sets `name` to `value`, or removes it when there is none.
inline void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// One variable set (or removed) for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const { set_env(name_, value); }

  std::string name_;
  std::optional<std::string> old_;
};

// Restores the listed variables (set or unset) when it goes away.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(std::move(n), v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) set_env(n, v);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  static void set(const std::string& name, const std::optional<std::string>& value) {
    set_env(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pelto::test
