#pragma once
// The function groups that make up the function table.

#include <span>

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
std::span<const FunctionInfo> math_extra_functions();
std::span<const FunctionInfo> engineering_functions();
std::span<const FunctionInfo> information_extra_functions();
std::span<const FunctionInfo> text_extra_functions();
std::span<const FunctionInfo> date_extra_functions();
std::span<const FunctionInfo> database_functions();
std::span<const FunctionInfo> statistics_functions();
std::span<const FunctionInfo> financial_functions();
std::span<const FunctionInfo> test_functions();
std::span<const FunctionInfo> security_functions();
std::span<const FunctionInfo> regression_functions();

}  // namespace formula
