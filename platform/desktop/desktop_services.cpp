#include "platform/desktop/desktop_services.hpp"

#include <cstdlib>

#include "platform/desktop/simulated/permission_roles.hpp"
#include "platform/desktop/simulated/simulated_audio_input.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "platform/desktop/system/tesseract_recognizer.hpp"

namespace pelto::desktop {

DesktopServices desktop_services() {
  return {simulated_notification_center(), simulated_pasteboard(), simulated_permissions()};
}

std::shared_ptr<TextRecognizer> text_recognizer() {
  static const std::shared_ptr<TextRecognizer> recognizer = std::make_shared<TesseractRecognizer>();
  return recognizer;
}

std::shared_ptr<AudioHost> audio_host_from_environment() {
  const char* path = std::getenv("PELTO_AUDIO_INPUT");
  AudioFaults none;
  if (!path || !*path) {
    none.no_device = true;
    return std::make_shared<SimulatedAudioHost>(AudioSource{}, SampleFormat::F32, none);
  }
  auto source = read_wav(path);
  if (!source) {
    none.no_device = true;
    return std::make_shared<SimulatedAudioHost>(AudioSource{}, SampleFormat::F32, none);
  }
  return std::make_shared<SimulatedAudioHost>(std::move(*source), SampleFormat::F32);
}

void name_application_bundle(const std::string& identifier) {
  simulated_notification_center()->set_bundle_identifier(identifier);
}

int run_permission_helper() { return permission_helper_role(); }

int run_permission_guide() { return permission_guide_role(); }

void end_desktop_services() {
  if (auto desktop = started_live_desktop()) desktop->end_processes();
}

}  // namespace pelto::desktop
