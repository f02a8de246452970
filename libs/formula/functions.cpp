#include "formula/functions.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "formula/function_tables.hpp"

namespace formula {

namespace {

struct Registry {
  std::vector<FunctionInfo> all;
  std::unordered_map<std::string, int> by_name;

  Registry() {
    for (auto group :
         {math_functions(),        statistical_functions(), logical_functions(),
          text_functions(),        lookup_functions(),      date_functions(),
          information_functions(), format_functions(),      dynamic_functions(),
          math_extra_functions(),  engineering_functions(), information_extra_functions(),
          text_extra_functions(),  date_extra_functions(),  database_functions(),
          statistics_functions(),  financial_functions(),   test_functions(),
          security_functions(),    regression_functions()}) {
      for (const auto& f : group) {
        by_name.emplace(std::string(f.name), int(all.size()));
        all.push_back(f);
      }
    }
  }
};

const Registry& registry() {
  static const Registry r;
  return r;
}

}  // namespace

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
