#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace xlsx_engine {

struct GradientStop {
  double position = 0.0;
  std::string color;

  friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

struct GradientFill {
  double angle = 0.0;
  std::vector<GradientStop> stops;
};

void to_json(nlohmann::json& j, const GradientStop& v);
void to_json(nlohmann::json& j, const GradientFill& v);

}  // namespace xlsx_engine
