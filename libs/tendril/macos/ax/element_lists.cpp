#include "tendril/macos/ax/element_lists.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tendril::macos {

void push_unique_element(std::vector<pelto::desktop::AxRef>& list, pelto::desktop::AxRef element) {
  if (std::find(list.begin(), list.end(), element) != list.end()) return;
  list.push_back(std::move(element));
}

std::string child_path(std::string_view parent, std::size_t index) {
  return fmt::format("{}/children/{}", parent, index);
}

}  // namespace tendril::macos
