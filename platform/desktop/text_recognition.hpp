#pragma once
// The text recognition face, shaped as the platform's vision facility is called: a handler
// made over encoded image bytes performs a text request (its recognition level, language
// correction and languages in order of preference) and answers the failure's description or
// the observations in the recogniser's order, text or not. A text observation holds its
// candidates, best first, each a string and a confidence in 0 to 1, and its box normalised to
// the image with the origin at the bottom left.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// The process's recogniser: Tesseract over the installed language models.
std::shared_ptr<TextRecognizer> text_recognizer();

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

// A recogniser that answers as a test scripts it: its observations or a failure, after a
// delay on the calling thread; it counts its calls and keeps the last request.
class ScriptedTextRecognizer final : public TextRecognizer {
 public:
  struct Script {
    std::vector<TextObservation> observations;
    std::optional<std::string> failure;  // the failure's description
    std::chrono::milliseconds delay{0};
  };

  ScriptedTextRecognizer() = default;
  explicit ScriptedTextRecognizer(Script script);
  void set_script(Script script);
  TextObservations perform(std::string_view image, const RecognizeTextRequest& request) override;

  std::size_t calls() const;
  std::size_t running() const;  // calls that have not returned yet
  std::optional<RecognizeTextRequest> last_request() const;
  std::optional<std::string> last_image() const;

 private:
  mutable std::mutex mu_;
  Script script_;
  std::size_t calls_ = 0;
  std::size_t running_ = 0;
  std::optional<RecognizeTextRequest> last_request_;
  std::optional<std::string> last_image_;
};

}  // namespace pelto::desktop
