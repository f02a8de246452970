#include <gtest/gtest.h>

#include "formula/functions.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {
namespace {

Value no_value(std::span<Value>, CallContext&) { return {}; }

TEST(FunctionRegistry, ANameListedTwiceIsAnError) {
  constexpr FunctionInfo first[] = {{"ONE", 0, 0, "", 1, no_value}, {"TWO", 0, 0, "", 1, no_value}};
  constexpr FunctionInfo second[] = {{"THREE", 0, 0, "", 1, no_value},
                                     {"TWO", 1, 1, "v", 1, no_value}};
  const std::span<const FunctionInfo> clash[] = {first, second};
  auto made = make_function_registry(clash);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "the function TWO is listed twice");

  const std::span<const FunctionInfo> apart[] = {first, std::span(second, 1)};
  made = make_function_registry(apart);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->all.size(), 3u);
  EXPECT_EQ(made->by_name.at("THREE"), 2);

  // The program's own table is whole: every function is found by its name again.
  ASSERT_GT(function_count(), 400u);
  for (std::size_t id = 0; id < function_count(); ++id) {
    EXPECT_EQ(find_function(function_info(int(id)).name), int(id)) << function_info(int(id)).name;
  }
}

}  // namespace
}  // namespace formula
