#include "platform/desktop/faces/text_recognition.hpp"

#include <algorithm>

namespace pelto::desktop {

std::span<const RecognizedText> TextObservation::top_candidates(std::size_t count) const {
  if (!is_text) return {};
  return std::span(candidates).first(std::min(count, candidates.size()));
}

ImageRequestHandler::ImageRequestHandler(std::string_view image, TextRecognizer& recognizer)
    : image_(image), recognizer_(recognizer) {}

TextObservations ImageRequestHandler::perform(const RecognizeTextRequest& request) const {
  return recognizer_.perform(image_, request);
}

}  // namespace pelto::desktop
