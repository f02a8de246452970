#include "tendril/core/cursor/overlay_control.hpp"

#include <array>

#include "tendril/core/model/session_id.hpp"

namespace tendril {
namespace {

using pelto::json::field;
using pelto::json::Field;
using pelto::json::or_null;
using pelto::json::Value;

constexpr std::array<std::string_view, 5> kPhaseNames = {"travel", "drag", "effect", "caret",
                                                         "caret_follow"};
constexpr std::array<std::string_view, 5> kActionNames = {"enable", "present", "hide", "show",
                                                          "disable"};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

AdapterResult<void> invalid(std::string_view message) {
  return std::unexpected(adapter_error(ErrorCode::InvalidArgs, message));
}

pelto::json::Result<CursorOverlayPhase> read_phase(const Value& v) {
  return pelto::json::read_name<CursorOverlayPhase>(v, kPhaseNames);
}

template <class C>
pelto::json::Result<void> read_variant(const Value& members, std::span<const Field<C>> fields,
                                       CursorOverlayControl& out) {
  auto variant = pelto::json::read_strict_record(members, "struct CursorOverlayControl", fields);
  if (!variant) return std::unexpected(std::move(variant.error()));
  out.emplace<C>(std::move(*variant));
  return {};
}

// The fields of a variant that names its session and, optionally, an agent.
template <class C>
std::array<Field<C>, 2> visibility_fields() {
  return {field("session_id", &C::session_id), field("agent_id", &C::agent_id).defaulted()};
}

pelto::json::Result<void> read_named_variant(std::size_t action, const Value& members,
                                             CursorOverlayControl& out) {
  switch (action) {
    case 0: {
      using E = CursorOverlayEnable;
      static const std::array<Field<E>, 5> kFields = {
          field("session_id", &E::session_id),
          field("label", &E::label),
          field("agent_id", &E::agent_id).defaulted(),
          field("style", &E::style, read_cursor_overlay_style).defaulted(),
          field("motion", &E::motion, read_cursor_motion_profile).defaulted(),
      };
      return read_variant<E>(members, kFields, out);
    }
    case 1: {
      using P = CursorOverlayPresent;
      static const std::array<Field<P>, 5> kFields = {
          field("session_id", &P::session_id),
          field("instruction", &P::instruction, read_cursor_overlay_instruction),
          field("agent_id", &P::agent_id).defaulted(),
          field("style", &P::style, read_cursor_overlay_style).defaulted(),
          field("motion", &P::motion, read_cursor_motion_profile).defaulted(),
      };
      return read_variant<P>(members, kFields, out);
    }
    case 2: {
      static const auto kFields = visibility_fields<CursorOverlayHide>();
      return read_variant<CursorOverlayHide>(members, kFields, out);
    }
    case 3: {
      static const auto kFields = visibility_fields<CursorOverlayShow>();
      return read_variant<CursorOverlayShow>(members, kFields, out);
    }
    default: {
      static const std::array<Field<CursorOverlayDisable>, 1> kFields = {
          field("session_id", &CursorOverlayDisable::session_id)};
      return read_variant<CursorOverlayDisable>(members, kFields, out);
    }
  }
}

void put_agent(nlohmann::ordered_json& o, const std::optional<std::string>& agent_id) {
  if (agent_id) o["agent_id"] = *agent_id;
}

void put_look(nlohmann::ordered_json& o, const CursorOverlayStyle& style,
              const CursorMotionProfile& motion) {
  o["style"] = cursor_overlay_style_json(style);
  if (motion != CursorMotionProfile{}) o["motion"] = cursor_motion_profile_json(motion);
}

}  // namespace

std::string_view cursor_overlay_phase_name(CursorOverlayPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::string_view cursor_overlay_action_name(const CursorOverlayControl& control) {
  return kActionNames[control.index()];
}

const std::string& control_session_id(const CursorOverlayControl& control) {
  return std::visit([](const auto& c) -> const std::string& { return c.session_id; }, control);
}

std::optional<std::string_view> control_agent_id(const CursorOverlayControl& control) {
  return std::visit(Overloaded{[](const CursorOverlayDisable&) -> std::optional<std::string_view> {
                                 return std::nullopt;
                               },
                               [](const auto& c) -> std::optional<std::string_view> {
                                 if (!c.agent_id) return std::nullopt;
                                 return std::string_view(*c.agent_id);
                               }},
                    control);
}

AdapterResult<void> validate_cursor_overlay_control(const CursorOverlayControl& control) {
  if (!is_valid_session_id(control_session_id(control))) {
    return invalid("Invalid cursor overlay session id");
  }
  if (const auto agent = control_agent_id(control); agent && !is_valid_session_id(*agent)) {
    return invalid("Invalid cursor overlay agent id");
  }
  const auto look = [](const CursorOverlayStyle& style,
                       const CursorMotionProfile& motion) -> AdapterResult<void> {
    if (auto ok = validate_cursor_overlay_style(style); !ok) return ok;
    return validate_cursor_motion_profile(motion);
  };
  return std::visit(
      Overloaded{[&](const CursorOverlayEnable& c) { return look(c.style, c.motion); },
                 [&](const CursorOverlayPresent& c) -> AdapterResult<void> {
                   if (auto ok = validate_point(c.instruction.destination); !ok) return ok;
                   if (c.instruction.drag_from) {
                     if (auto ok = validate_point(*c.instruction.drag_from); !ok) return ok;
                   }
                   return look(c.style, c.motion);
                 },
                 [](const auto&) -> AdapterResult<void> { return {}; }},
      control);
}

pelto::json::Result<CursorOverlayInstruction> read_cursor_overlay_instruction(const Value& v) {
  using I = CursorOverlayInstruction;
  static const std::array<Field<I>, 7> kFields = {
      field("destination", &I::destination, read_point),
      field("drag_from", &I::drag_from, or_null(read_point)).defaulted(),
      field("label", &I::label).defaulted(),
      field("click", &I::click),
      field("target", &I::target, or_null(read_rect)).defaulted(),
      field("phase", &I::phase, read_phase).defaulted(),
      field("pointer", &I::pointer).defaulted(),
  };
  return pelto::json::read_strict_record(v, "struct CursorOverlayInstruction", kFields);
}

nlohmann::ordered_json cursor_overlay_instruction_json(const CursorOverlayInstruction& i) {
  nlohmann::ordered_json o;
  o["destination"] = point_compact_json(i.destination);
  if (i.drag_from) o["drag_from"] = point_compact_json(*i.drag_from);
  if (i.label) o["label"] = *i.label;
  o["click"] = i.click;
  if (i.target) o["target"] = rect_compact_json(i.target);
  o["phase"] = cursor_overlay_phase_name(i.phase);
  if (i.pointer) o["pointer"] = true;
  return o;
}

std::string encode_cursor_overlay_control(const CursorOverlayControl& control) {
  nlohmann::ordered_json o;
  o["action"] = cursor_overlay_action_name(control);
  o["session_id"] = control_session_id(control);
  std::visit(Overloaded{[&](const CursorOverlayEnable& c) {
                          o["label"] = c.label;
                          put_agent(o, c.agent_id);
                          put_look(o, c.style, c.motion);
                        },
                        [&](const CursorOverlayPresent& c) {
                          o["instruction"] = cursor_overlay_instruction_json(c.instruction);
                          put_agent(o, c.agent_id);
                          put_look(o, c.style, c.motion);
                        },
                        [&](const CursorOverlayHide& c) { put_agent(o, c.agent_id); },
                        [&](const CursorOverlayShow& c) { put_agent(o, c.agent_id); },
                        [](const CursorOverlayDisable&) {}},
             control);
  return pelto::json::dump(o);
}

pelto::json::Result<CursorOverlayControl> deserialize_cursor_overlay_control(
    std::string_view text) {
  auto parsed = pelto::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) {
    return std::unexpected(
        pelto::json::invalid_type(*parsed, "internally tagged enum CursorOverlayControl"));
  }
  // The tag may come anywhere among the members; the variant reads the others.
  const Value* action = nullptr;
  Value members;
  members.kind = Value::Kind::Object;
  members.members.reserve(parsed->members.size());
  for (auto& member : parsed->members) {
    if (member.first != "action") {
      members.members.push_back(std::move(member));
      continue;
    }
    if (action != nullptr) return std::unexpected(pelto::json::duplicate_field("action"));
    action = &member.second;
  }
  if (action == nullptr) return std::unexpected(pelto::json::missing_field("action"));
  auto index = pelto::json::read_name(*action, kActionNames);
  if (!index) return std::unexpected(std::move(index.error()));
  CursorOverlayControl control;
  if (auto read = read_named_variant(*index, members, control); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return control;
}

}  // namespace tendril
