#pragma once
// The function groups that make up the function table.

#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "formula/functions.hpp"

namespace formula {

std::span<const FunctionInfo> math_functions();
std::span<const FunctionInfo> statistical_functions();
std::span<const FunctionInfo> logical_functions();
std::span<const FunctionInfo> text_functions();
std::span<const FunctionInfo> lookup_functions();
std::span<const FunctionInfo> date_functions();
std::span<const FunctionInfo> information_functions();
std::span<const FunctionInfo> format_functions();
std::span<const FunctionInfo> dynamic_functions();
std::span<const FunctionInfo> engineering_functions();
std::span<const FunctionInfo> database_functions();
std::span<const FunctionInfo> financial_functions();
std::span<const FunctionInfo> test_functions();
std::span<const FunctionInfo> security_functions();
std::span<const FunctionInfo> regression_functions();

// The name index over the groups, in their order; a name given twice is an error naming it.
struct FunctionRegistry {
  std::vector<FunctionInfo> all;
  std::unordered_map<std::string, int> by_name;
};
std::expected<FunctionRegistry, std::string> make_function_registry(
    std::span<const std::span<const FunctionInfo>> groups);

}  // namespace formula
