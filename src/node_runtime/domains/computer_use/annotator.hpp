#pragma once
// The annotated copy of an observation's screenshot: each element's bounds outlined in the
// colour of its source, with its ordinal on a label above it, so a vision model can name
// elements by number.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async/task.hpp"
#include "node_runtime/node_error.hpp"
#include "platform/desktop/image_codec.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::size_t kMaxAnnotatedElements = 200;

struct AnnotatedScreenshot {
  std::string jpeg;
  std::string media_type = "image/jpeg";
  std::size_t element_count = 0;  // the elements considered, at most kMaxAnnotatedElements
};

// Draws the first kMaxAnnotatedElements elements onto `image` and answers how many were
// considered.
std::size_t draw_annotations(desktop::RgbaImage& image, const nlohmann::json& elements);

// Blocking. A screenshot that does not decode, or a copy that does not encode, comes back
// unchanged with an element count of 0.
AnnotatedScreenshot annotate_screenshot(const std::string& jpeg, const nlohmann::json& elements);
pelto::async::Task<NodeResult<AnnotatedScreenshot>> annotate_screenshot_task(
    std::string jpeg, nlohmann::json elements);

}  // namespace pelto::node_runtime::computer_use
