#include "platform/desktop/text_recognition.hpp"

#include <algorithm>
#include <thread>

#include "platform/desktop/tesseract_recognizer.hpp"

namespace pelto::desktop {

std::span<const RecognizedText> TextObservation::top_candidates(std::size_t count) const {
  if (!is_text) return {};
  return std::span(candidates).first(std::min(count, candidates.size()));
}

std::shared_ptr<TextRecognizer> text_recognizer() {
  static const std::shared_ptr<TextRecognizer> recognizer = std::make_shared<TesseractRecognizer>();
  return recognizer;
}

ImageRequestHandler::ImageRequestHandler(std::string_view image, TextRecognizer& recognizer)
    : image_(image), recognizer_(recognizer) {}

TextObservations ImageRequestHandler::perform(const RecognizeTextRequest& request) const {
  return recognizer_.perform(image_, request);
}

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
