#pragma once
// The function table: names, argument counts, which parameters take ranges, and the code.

#include <span>
#include <string_view>

#include "formula/value.hpp"

namespace formula {

class CallContext;
using FunctionImpl = Value (*)(std::span<Value> args, CallContext& ctx);

enum FunctionFlag : unsigned {
  kVolatile = 1,
  // Receives error arguments instead of giving the first one back.
  kTakesErrors = 2,
};

struct FunctionInfo {
  std::string_view name;
  int min_args = 0;
  int max_args = 0;  // -1: any number
  // One letter per parameter: 'v' a single value (a range is intersected or lifted over),
  // 'r' a reference or array handed over as it is. The last `repeat` letters repeat.
  std::string_view params;
  int repeat = 1;
  FunctionImpl impl = nullptr;
  unsigned flags = 0;
};

// The function's id, or -1; `name` is upper or lower case, without "_xlfn." or "_xlws.".
int find_function(std::string_view name);
const FunctionInfo& function_info(int id);
std::size_t function_count();

}  // namespace formula
