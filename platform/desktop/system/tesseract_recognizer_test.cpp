#include "platform/desktop/system/tesseract_recognizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/desktop/scene/capture.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::desktop {
namespace {

bool english_installed() { return std::filesystem::exists(default_tessdata() / "eng.traineddata"); }

RecognizeTextRequest english(bool correction = true) {
  return {RecognitionLevel::Accurate, correction, {"en-US"}};
}

TEST(TesseractLanguages, MapToTheInstalledModelsInTheRequestsOrder) {
  pelto::test::TempDir tessdata;
  tessdata.write("eng.traineddata", "");
  tessdata.write("chi_tra.traineddata", "");
  using Tags = std::vector<std::string>;
  const std::pair<Tags, std::string> found[] = {
      {{"zh-Hans", "zh-Hant", "en-US"}, "chi_tra+eng"},
      {{"en-US", "zh-Hant"}, "eng+chi_tra"},
      {{"fr-FR", "en-US", "en-US"}, "eng"},
  };
  for (const auto& [tags, models] : found) {
    EXPECT_EQ(tesseract_languages(tags, tessdata.path()), models) << models;
  }
  for (const Tags& tags : {Tags{"zh-Hans"}, Tags{"fr-FR", "de"}, Tags{}}) {
    const auto none = tesseract_languages(tags, tessdata.path());
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with(
        "no text recognition model is installed for the languages"))
        << none.error().message;
  }
  EXPECT_EQ(tesseract_languages(Tags{"zh-Hans"}, tessdata.path()).error().message,
            "no text recognition model is installed for the languages [zh-Hans] in " +
                tessdata.path().string());
}

TEST(TesseractRecognizer, ReadsEachLineWithItsBoxNormalisedFromTheBottomLeft) {
  PELTO_REQUIRE_PEER(english_installed(), "tesseract-ocr-eng");
  const Scene scene =
      parse_scene(R"({"displays": [{"id": 1, "bounds": [0, 0, 480, 300], "scale": 1}],
      "windows": [{"number": 1, "owner": "Notes", "title": "", "bounds": [0, 0, 480, 300],
                   "color": "#f4f4f4", "elements": [
        {"frame": [20, 40, 220, 30], "role": "AXStaticText", "value": "Top line here",
         "font_size": 18},
        {"frame": [20, 240, 260, 30], "role": "AXButton", "title": "Bottom button",
         "font_size": 18}]}]})")
          .value();
  std::vector<DrawnText> drawn;
  const RgbaImage image = to_rgba(capture_display(scene, scene.displays[0], &drawn));
  ASSERT_EQ(drawn.size(), 2u);
  TesseractRecognizer recognizer;
  for (const auto& bytes : {encode_png(image).value(), encode_jpeg(image, 90).value()}) {
    const auto lines = ImageRequestHandler(bytes, recognizer).perform(english());
    ASSERT_TRUE(lines) << lines.error().message;
    ASSERT_EQ(lines->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const TextObservation& line = (*lines)[i];
      EXPECT_TRUE(line.is_text);
      ASSERT_EQ(line.top_candidates(1).size(), 1u);
      EXPECT_EQ(line.top_candidates(5)[0].string, drawn[i].text);
      EXPECT_GT(line.candidates[0].confidence, 0.4f);
      EXPECT_LE(line.candidates[0].confidence, 1.0f);
      // Back to the image's top-left pixels: the renderer's box within a few pixels.
      const NormalizedRect& b = line.bounding_box;
      const double left = b.x * image.width, top = (1 - b.y - b.height) * image.height;
      EXPECT_NEAR(left, drawn[i].x, 3) << drawn[i].text;
      EXPECT_NEAR(top, drawn[i].y, 3) << drawn[i].text;
      EXPECT_NEAR(b.width * image.width, drawn[i].width, 3) << drawn[i].text;
      EXPECT_NEAR(b.height * image.height, drawn[i].height, 3) << drawn[i].text;
    }
    // The top line's box starts high above the bottom: y counts from the bottom edge.
    EXPECT_GT((*lines)[0].bounding_box.y, 0.7);
    EXPECT_LT((*lines)[1].bounding_box.y, 0.2);
  }
  EXPECT_EQ(recognizer.engines_loaded(), 1u);
}

TEST(TesseractRecognizer, EnginesAreLoadedOnceAndLentFromABoundedPool) {
  PELTO_REQUIRE_PEER(english_installed(), "tesseract-ocr-eng");
  RgbaImage blank{64, 32, std::string(64 * 32 * 4, '\xff')};
  const std::string png = encode_png(blank).value();

  TesseractRecognizer one({{}, 1, kSparseTextSegmentation});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(one.perform(png, english()));
  EXPECT_EQ(one.engines_loaded(), 1u);
  // Other models replace the idle engine: one engine alive, loaded once per change.
  ASSERT_TRUE(one.perform(png, english(false)));
  ASSERT_TRUE(one.perform(png, english(false)));
  ASSERT_TRUE(one.perform(png, english()));
  EXPECT_EQ(one.engines_loaded(), 3u);
  EXPECT_EQ(one.engines_alive(), 1u);

  TesseractRecognizer two({{}, 2, kSparseTextSegmentation});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (two.perform(png, english())) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_LE(two.engines_loaded(), 2u);
  EXPECT_LE(two.engines_alive(), 2u);
}

TEST(TesseractRecognizer, FailuresAreDescribed) {
  PELTO_REQUIRE_PEER(english_installed(), "tesseract-ocr-eng");
  TesseractRecognizer recognizer;
  const auto garbage = recognizer.perform("not an image", english());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message.starts_with("the image could not be decoded: "))
      << garbage.error().message;
  const RgbaImage blank{8, 8, std::string(8 * 8 * 4, '\xff')};
  const auto french =
      recognizer.perform(encode_png(blank).value(), {RecognitionLevel::Accurate, true, {"fr-FR"}});
  ASSERT_FALSE(french);
  EXPECT_TRUE(french.error().message.starts_with("no text recognition model is installed"))
      << french.error().message;

  pelto::test::TempDir tessdata;
  tessdata.write("eng.traineddata", "not a model");
  TesseractRecognizer broken({tessdata.path(), 1, kSparseTextSegmentation});
  for (int i = 0; i < 2; ++i) {
    const auto failed = broken.perform(encode_png(blank).value(), english());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "Tesseract could not load the models eng from " + tessdata.path().string());
    EXPECT_EQ(broken.engines_alive(), 0u);
  }
}

}  // namespace
}  // namespace pelto::desktop
