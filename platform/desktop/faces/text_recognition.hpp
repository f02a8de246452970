#pragma once
// The text recognition face, shaped as the platform's vision facility is called: a handler
// made over encoded image bytes performs a text request (its recognition level, language
// correction and languages in order of preference) and answers the failure's description or
// the observations in the recogniser's order, text or not. A text observation holds its
// candidates, best first, each a string and a confidence in 0 to 1, and its box normalised to
// the image with the origin at the bottom left.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/desktop_error.hpp"

namespace pelto::desktop {

enum class RecognitionLevel : int { Accurate = 0, Fast = 1 };

struct RecognizeTextRequest {
  RecognitionLevel recognition_level = RecognitionLevel::Accurate;
  bool uses_language_correction = true;
  std::vector<std::string> recognition_languages;  // BCP 47 tags, most preferred first
  bool operator==(const RecognizeTextRequest&) const = default;
};

// 0 to 1 of the image's width and height; (x, y) is the bottom-left corner.
struct NormalizedRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const NormalizedRect&) const = default;
};

struct RecognizedText {
  std::string string;
  float confidence = 0;  // 0 to 1
  bool operator==(const RecognizedText&) const = default;
};

struct TextObservation {
  bool is_text = true;  // a recognised text; another kind of observation holds only its box
  NormalizedRect bounding_box;
  std::vector<RecognizedText> candidates;  // best first

  // At most `count` candidates, best first; none for another kind of observation.
  std::span<const RecognizedText> top_candidates(std::size_t count) const;
};

using TextObservations = DesktopResult<std::vector<TextObservation>>;

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Blocking; the error (Failed, or Unavailable for languages without a model) carries the
  // failure's description.
  virtual TextObservations perform(std::string_view image, const RecognizeTextRequest& request) = 0;
};

// Requests performed on one encoded image (PNG or JPEG), as the platform's image handler.
class ImageRequestHandler {
 public:
  // `image` must outlive the handler.
  ImageRequestHandler(std::string_view image, TextRecognizer& recognizer);
  TextObservations perform(const RecognizeTextRequest& request) const;

 private:
  std::string_view image_;
  TextRecognizer& recognizer_;
};

}  // namespace pelto::desktop
