#include "app/router/voice_commands.hpp"

#include "voice_wake/voice_wake.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace vw = pelto::voice_wake;

using Answer = fw::Result<fw::Json>;

framework::Result<std::shared_ptr<vw::VoiceWakeState>> voice_state(CommandCall& call) {
  if (auto state = call.app.try_state<vw::VoiceWakeState>()) return state;
  return std::unexpected(std::string("voice wake state is not available"));
}

// Runs `body` on the managed voice-wake state.
template <class Body>
Answer on_voice_state(CommandCall& call, Body body) {
  auto state = voice_state(call);
  if (!state) return std::unexpected(state.error());
  return body(**state);
}

Answer voice_wake_status(CommandCall& call) {
  return on_voice_state(call, [](vw::VoiceWakeState& s) -> Answer {
    return fw::Json(vw::status_json(vw::voice_wake_status_snapshot(s)));
  });
}

Answer voice_wake_set_enabled(CommandCall& call) {
  return on_voice_state(call, [&](vw::VoiceWakeState& s) -> Answer {
    if (auto error = vw::set_voice_wake_enabled(s, call.args.boolean("enabled").value_or(false)))
      return std::unexpected(std::move(*error));
    return fw::Json(vw::status_json(vw::voice_wake_status_snapshot(s)));
  });
}

Answer voice_wake_configure(CommandCall& call) {
  return on_voice_state(call, [&](vw::VoiceWakeState& s) -> Answer {
    std::vector<vw::WakeCandidate> list;
    // The router has checked every item with the same reader.
    for (const auto& item : call.args.find("candidates")->items) {
      auto candidate = vw::read_wake_candidate(item);
      if (!candidate) return std::unexpected(candidate.error().message);
      list.push_back(std::move(*candidate));
    }
    return fw::Json(vw::status_json(vw::voice_wake_configure(s, std::move(list))));
  });
}

Answer voice_mic_hold(CommandCall& call) {
  return on_voice_state(call, [&](vw::VoiceWakeState& s) -> Answer {
    vw::voice_mic_hold(s, call.window_label);
    return fw::Json(nullptr);
  });
}

Answer voice_mic_release(CommandCall& call) {
  return on_voice_state(call, [&](vw::VoiceWakeState& s) -> Answer {
    vw::release_mic_hold(s, call.window_label);
    return fw::Json(nullptr);
  });
}

Answer voice_wake_take_pending(CommandCall& call) {
  return on_voice_state(call, [](vw::VoiceWakeState& s) -> Answer {
    auto wake = vw::voice_wake_take_pending(s);
    if (!wake) return fw::Json(nullptr);
    return fw::Json(vw::pending_wake_json(*wake));
  });
}

Answer voice_wake_ack(CommandCall& call) {
  return on_voice_state(call, [&](vw::VoiceWakeState& s) -> Answer {
    vw::ack_pending_wake(s, call.args.integer("id"));
    return fw::Json(nullptr);
  });
}

}  // namespace

std::vector<CommandSpec> voice_command_rows() {
  using namespace spec;
  return {
      row("voice_wake_status", S, {}, voice_wake_status),
      row("voice_wake_set_enabled", S, {boolean("enabled")}, voice_wake_set_enabled),
      row("voice_wake_configure", S,
          {record_list("candidates", "struct WakeCandidate",
                       checked_by(pelto::voice_wake::read_wake_candidate))},
          voice_wake_configure),
      row("voice_mic_hold", S, {}, voice_mic_hold),
      row("voice_mic_release", S, {}, voice_mic_release),
      row("voice_wake_take_pending", S, {}, voice_wake_take_pending),
      row("voice_wake_ack", S, {integer("id")}, voice_wake_ack),
  };
}

}  // namespace pelto::app::router
