#pragma once
// A recogniser behind the text recognition face that answers as a test scripts it, for the
// edge cases a real recogniser does not show on demand.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/text_recognition.hpp"

namespace pelto::desktop {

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
