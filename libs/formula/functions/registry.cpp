#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "formula/functions.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

// Every group of the function table, in the order names are looked up.
constexpr std::span<const FunctionInfo> (*kGroups[])() = {
    math_functions,    statistical_functions, logical_functions,     text_functions,
    lookup_functions,  date_functions,        information_functions, format_functions,
    dynamic_functions, engineering_functions, database_functions,    financial_functions,
    test_functions,    security_functions,    regression_functions};

const FunctionRegistry& registry() {
  static const FunctionRegistry r = [] {
    std::vector<std::span<const FunctionInfo>> groups;
    for (auto group : kGroups) groups.push_back(group());
    auto made = make_function_registry(groups);
    if (!made) {
      // The table is the program's own: a name given twice is a fault of this build.
      std::fprintf(stderr, "formula: %s\n", made.error().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return r;
}

// Built when the program starts, so a table fault shows at once.
[[maybe_unused]] const FunctionRegistry& kStartUp = registry();

}  // namespace

std::expected<FunctionRegistry, std::string> make_function_registry(
    std::span<const std::span<const FunctionInfo>> groups) {
  FunctionRegistry r;
  for (const auto group : groups) {
    for (const auto& f : group) {
      if (!r.by_name.emplace(std::string(f.name), int(r.all.size())).second) {
        return std::unexpected("the function " + std::string(f.name) + " is listed twice");
      }
      r.all.push_back(f);
    }
  }
  return r;
}

int find_function(std::string_view name) {
  std::string key(name);
  for (auto& c : key)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  const auto& r = registry();
  auto it = r.by_name.find(key);
  return it == r.by_name.end() ? -1 : it->second;
}

const FunctionInfo& function_info(int id) { return registry().all.at(id); }
std::size_t function_count() { return registry().all.size(); }

}  // namespace formula
