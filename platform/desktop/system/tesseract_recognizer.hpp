#pragma once
// Text recognition by Tesseract behind the recognition face: the image decoded to RGBA,
// recognised as sparse text, and each text line answered as one observation whose
// confidence is Tesseract's divided by 100 and whose box is normalised and flipped to a
// bottom-left origin. Languages map to Tesseract's models (zh-Hans chi_sim, zh-Hant chi_tra,
// en-US eng), loaded in the request's order when installed. Loading models takes longer than
// recognising a screenshot, so engines are loaded once and lent from a small pool, each
// holding the models of one set of languages.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/desktop/faces/text_recognition.hpp"

namespace pelto::desktop {

// Tesseract's page segmentation for sparse text: as much text as can be found, in no
// particular order, which suits a screen better than a page's columns and paragraphs.
inline constexpr int kSparseTextSegmentation = 11;

struct TesseractOptions {
  std::filesystem::path tessdata;  // the models' folder; empty: default_tessdata()
  std::size_t max_engines = 2;     // engines alive at once; a further request waits for one
  int page_segmentation = kSparseTextSegmentation;
};

// TESSDATA_PREFIX when it is set, else Debian's folder of Tesseract 5's models.
std::filesystem::path default_tessdata();

// Tesseract's names of the installed models for the languages, in their order, joined by '+'
// ("chi_sim+chi_tra+eng"); languages without a model here are left out, and none at all is
// Unavailable, named in the message.
DesktopResult<std::string> tesseract_languages(std::span<const std::string> languages,
                                               const std::filesystem::path& tessdata);

class TesseractRecognizer final : public TextRecognizer {
 public:
  explicit TesseractRecognizer(TesseractOptions options = {});
  ~TesseractRecognizer() override;
  TesseractRecognizer(const TesseractRecognizer&) = delete;
  TesseractRecognizer& operator=(const TesseractRecognizer&) = delete;

  TextObservations perform(std::string_view image, const RecognizeTextRequest& request) override;

  // Engines loaded so far, and those alive now.
  std::size_t engines_loaded() const;
  std::size_t engines_alive() const;

 private:
  struct Pool;
  TesseractOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace pelto::desktop
