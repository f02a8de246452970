#pragma once
// The element lists the surface searches gather candidates in: without an element twice, and
// each child with the path it was reached by.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/faces/accessibility.hpp"

namespace tendril::macos {

// Appends the element unless an equal one is listed already.
void push_unique_element(std::vector<pelto::desktop::AxRef>& list, pelto::desktop::AxRef element);

// The path of a child: "<parent>/children/<index>".
std::string child_path(std::string_view parent, std::size_t index);
// Each child with its path, the indices counting from `first`, appended to a list or queue of
// (element, path) pairs.
template <class Out>
void push_child_paths(std::vector<pelto::desktop::AxRef> children, std::string_view parent,
                      std::size_t first, Out& out) {
  for (std::size_t i = 0; i < children.size(); ++i)
    out.emplace_back(std::move(children[i]), child_path(parent, first + i));
}

}  // namespace tendril::macos
