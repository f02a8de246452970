#pragma once
// Test-only: the desktop of the computer-use round trip (the main job's and its test's): one
// 800 x 500 point display at 2x with the sign-up form of one application in front, a Name field
// that takes the focus when it is clicked (so typing lands in it only after a click on it), a
// Save button and a status label that Save changes from "Draft" to "Saved".

#include <nlohmann/json.hpp>
#include <string>

namespace pelto::test {

inline constexpr double kSignupScale = 2;

// `executable` is the application's program (a bundle's main executable in `bundle`).
inline nlohmann::json signup_form_scene(const std::string& name, const std::string& executable,
                                        const std::string& bundle) {
  using nlohmann::json;
  const json field = {{"key", "name"},
                      {"role", "AXTextField"},
                      {"title", "Name"},
                      {"value", ""},
                      {"settable", {"AXValue", "AXFocused"}},
                      {"attributes", {{"AXFocused", false}}},
                      {"actions", {"AXPress"}},
                      {"frame", {180, 120, 200, 24}}};
  const json save = {{"key", "save"},   {"role", "AXButton"},          {"title", "Save"},
                     {"font_size", 18}, {"frame", {180, 190, 80, 30}}, {"actions", {"AXPress"}}};
  const json status = {{"key", "status"},
                       {"role", "AXStaticText"},
                       {"value", "Draft"},
                       {"font_size", 18},
                       {"frame", {300, 190, 180, 30}}};
  const json app = {
      {"name", name},
      {"bundle_id", "com.example.signup"},
      {"executable", executable},
      {"path", bundle},
      {"windows",
       {{{"number", 3},
         {"title", "Sign up"},
         {"bounds", {100, 80, 420, 240}},
         {"color", "#f2f2f2"},
         {"tree", {{"children", {field, save, status}}}}}}},
      {"behaviours",
       {{{"element", "name"},
         {"action", "AXPress"},
         {"set", {{"element", "name"}, {"attribute", "AXFocused"}, {"value", true}}}},
        {{"element", "save"},
         {"action", "AXPress"},
         {"set", {{"element", "status"}, {"attribute", "AXValue"}, {"value", "Saved"}}}}}}};
  return {{"displays", {{{"id", 1}, {"bounds", {0, 0, 800, 500}}, {"scale", kSignupScale}}}},
          {"applications", {app}},
          {"frontmost", name}};
}

}  // namespace pelto::test
