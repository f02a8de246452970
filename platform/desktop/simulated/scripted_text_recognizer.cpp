#include "platform/desktop/simulated/scripted_text_recognizer.hpp"

#include <thread>

namespace pelto::desktop {

ScriptedTextRecognizer::ScriptedTextRecognizer(Script script) : script_(std::move(script)) {}

void ScriptedTextRecognizer::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

TextObservations ScriptedTextRecognizer::perform(std::string_view image,
                                                 const RecognizeTextRequest& request) {
  Script script;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    ++running_;
    last_request_ = request;
    last_image_ = std::string(image);
    script = script_;
  }
  // The time a real recogniser takes, spent on the calling thread as its work would be.
  if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  if (script.failure) return std::unexpected(DesktopError::failed(*script.failure));
  return script.observations;
}

std::size_t ScriptedTextRecognizer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t ScriptedTextRecognizer::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::optional<RecognizeTextRequest> ScriptedTextRecognizer::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

std::optional<std::string> ScriptedTextRecognizer::last_image() const {
  std::lock_guard lock(mu_);
  return last_image_;
}

}  // namespace pelto::desktop
