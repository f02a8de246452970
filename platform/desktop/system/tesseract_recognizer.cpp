#include "platform/desktop/system/tesseract_recognizer.hpp"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/desktop/system/image_codec.hpp"

namespace pelto::desktop {

namespace {

constexpr std::string_view kDebianTessdata = "/usr/share/tesseract-ocr/5/tessdata";

struct LanguageModel {
  std::string_view tag;
  std::string_view model;
};
constexpr LanguageModel kModels[] = {
    {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"en-US", "eng"}};

// An engine with the models of one set of languages and one correction setting.
struct Engine {
  std::string key;
  std::unique_ptr<tesseract::TessBaseAPI> api;
};

std::string engine_key(const std::string& languages, bool correction) {
  return languages + (correction ? "|dict" : "|plain");
}

// Recognitions already run side by side on the blocking pool, one thread each. Tesseract's
// OpenMP loops would add a team of threads to every one of them, threads that spin while they
// wait for each other and, on a busy machine, make a recognition several times slower, so
// OpenMP's parallel regions run on the calling thread alone. The setting belongs to each
// thread that enters them.
void run_openmp_regions_serially() {
  using SetLevels = void (*)(int);
  static const auto set =
      reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  thread_local bool done = false;
  if (set && !done) set(0);
  done = true;
}

std::expected<std::unique_ptr<tesseract::TessBaseAPI>, std::string> load_engine(
    const std::filesystem::path& tessdata, const std::string& languages, bool correction) {
  // Tesseract's diagnostics would go to standard error, which carries no such chatter here.
  std::vector<std::string> names = {"debug_file"};
  std::vector<std::string> values = {"/dev/null"};
  if (!correction) {
    // Without its dictionaries a recogniser reports what it saw, unchanged by word lists.
    for (const char* name : {"load_system_dawg", "load_freq_dawg"}) {
      names.emplace_back(name);
      values.emplace_back("0");
    }
  }
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(tessdata.c_str(), languages.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names,
                &values, false) != 0) {
    return std::unexpected("Tesseract could not load the models " + languages + " from " +
                           tessdata.string());
  }
  return api;
}

// 32-bit RGB as Leptonica's own JPEG and PNG readers leave it, so Tesseract sees the pixels
// its command line would.
Pix* to_pix(const RgbaImage& image) {
  Pix* pix = pixCreate(static_cast<l_int32>(image.width), static_cast<l_int32>(image.height), 32);
  if (!pix) return nullptr;
  pixSetSpp(pix, 3);
  l_uint32* data = pixGetData(pix);
  const std::size_t wpl = static_cast<std::size_t>(pixGetWpl(pix));
  const auto* src = reinterpret_cast<const unsigned char*>(image.pixels.data());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    l_uint32* row = data + y * wpl;
    for (std::uint32_t x = 0; x < image.width; ++x, src += 4) {
      row[x] = (l_uint32{src[0]} << L_RED_SHIFT) | (l_uint32{src[1]} << L_GREEN_SHIFT) |
               (l_uint32{src[2]} << L_BLUE_SHIFT);
    }
  }
  return pix;
}

std::string line_text(tesseract::ResultIterator& it) {
  std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_TEXTLINE));
  if (!text) return {};
  std::string out(text.get());
  // Tesseract ends every line with its line separator, which is no part of what it read.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<TextObservation> read_lines(tesseract::TessBaseAPI& api, double width, double height) {
  std::vector<TextObservation> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;
  do {
    if (it->Empty(tesseract::RIL_TEXTLINE) || !PTIsTextType(it->BlockType())) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
    TextObservation line;
    line.bounding_box = {left / width, (height - bottom) / height, (right - left) / width,
                         (bottom - top) / height};
    const float confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
    line.candidates.push_back({line_text(*it), std::clamp(confidence, 0.0f, 1.0f)});
    out.push_back(std::move(line));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return out;
}

}  // namespace

// Engines alive are at most `max`: a request takes an idle engine with its models, loads one
// while fewer are alive, or else replaces an idle engine of other models, or waits.
struct TesseractRecognizer::Pool {
  std::mutex mu;
  std::condition_variable returned;
  std::vector<Engine> idle;  // least recently used first
  std::size_t alive = 0;
  std::size_t loaded = 0;
  std::size_t max = 1;

  std::expected<Engine, std::string> take(const std::filesystem::path& tessdata,
                                          const std::string& languages, bool correction) {
    const std::string key = engine_key(languages, correction);
    std::unique_lock lock(mu);
    for (;;) {
      auto same =
          std::find_if(idle.rbegin(), idle.rend(), [&](const Engine& e) { return e.key == key; });
      if (same != idle.rend()) {
        Engine engine = std::move(*same);
        idle.erase(std::next(same).base());
        return engine;
      }
      if (alive < max || !idle.empty()) {
        Engine replaced;
        if (alive < max) {
          ++alive;
        } else {
          replaced = std::move(idle.front());
          idle.erase(idle.begin());
        }
        ++loaded;
        lock.unlock();
        replaced.api.reset();
        auto api = load_engine(tessdata, languages, correction);
        if (!api) {
          lock.lock();
          --alive;
          lock.unlock();
          returned.notify_one();
          return std::unexpected(api.error());
        }
        return Engine{key, std::move(*api)};
      }
      returned.wait(lock);
    }
  }

  void give_back(Engine engine) {
    engine.api->Clear();
    {
      std::lock_guard lock(mu);
      idle.push_back(std::move(engine));
    }
    returned.notify_one();
  }

  void drop(Engine engine) {
    engine.api.reset();
    {
      std::lock_guard lock(mu);
      --alive;
    }
    returned.notify_one();
  }
};

std::filesystem::path default_tessdata() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return std::filesystem::path(kDebianTessdata);
}

DesktopResult<std::string> tesseract_languages(std::span<const std::string> languages,
                                               const std::filesystem::path& tessdata) {
  std::string out;
  for (const std::string& tag : languages) {
    const auto* known = std::find_if(std::begin(kModels), std::end(kModels),
                                     [&](const LanguageModel& m) { return m.tag == tag; });
    if (known == std::end(kModels)) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(tessdata / (std::string(known->model) + ".traineddata"),
                                          ec)) {
      continue;
    }
    if (out.find(known->model) != std::string::npos) continue;
    if (!out.empty()) out += '+';
    out += known->model;
  }
  if (out.empty()) {
    std::string named;
    for (const std::string& tag : languages) named += (named.empty() ? "" : ", ") + tag;
    return std::unexpected(
        DesktopError::unavailable("no text recognition model is installed for the languages [" +
                                  named + "] in " + tessdata.string()));
  }
  return out;
}

TesseractRecognizer::TesseractRecognizer(TesseractOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (options_.tessdata.empty()) options_.tessdata = default_tessdata();
  pool_->max = std::max<std::size_t>(1, options_.max_engines);
}

TesseractRecognizer::~TesseractRecognizer() = default;

TextObservations TesseractRecognizer::perform(std::string_view image,
                                              const RecognizeTextRequest& request) {
  // Both levels run Tesseract's one neural-network engine.
  auto languages = tesseract_languages(request.recognition_languages, options_.tessdata);
  if (!languages) return std::unexpected(languages.error());
  auto decoded = decode_image(image);
  if (!decoded) {
    return std::unexpected(
        DesktopError::failed("the image could not be decoded: " + decoded.error()));
  }
  std::unique_ptr<Pix, void (*)(Pix*)> pix(to_pix(*decoded), [](Pix* p) { pixDestroy(&p); });
  if (!pix) {
    return std::unexpected(DesktopError::failed("the image could not be converted for Tesseract"));
  }
  decoded->pixels = std::string();

  auto engine = pool_->take(options_.tessdata, *languages, request.uses_language_correction);
  if (!engine) return std::unexpected(DesktopError::failed(engine.error()));
  run_openmp_regions_serially();
  auto recognise = [&](Engine& lent) -> TextObservations {
    try {
      tesseract::TessBaseAPI& api = *lent.api;
      api.SetPageSegMode(static_cast<tesseract::PageSegMode>(options_.page_segmentation));
      api.SetImage(pix.get());
      TextObservations out =
          std::unexpected(DesktopError::failed("Tesseract could not recognise the image"));
      if (api.Recognize(nullptr) == 0) out = read_lines(api, decoded->width, decoded->height);
      pool_->give_back(std::move(lent));
      return out;
    } catch (const std::exception& e) {
      // An engine left in an unknown state is not lent again.
      pool_->drop(std::move(lent));
      return std::unexpected(DesktopError::failed(std::string("Tesseract failed: ") + e.what()));
    }
  };
  TextObservations out = recognise(*engine);
  // A recognition frees its buffers into the allocator arena of whichever pool thread ran it;
  // giving their pages back keeps the process near one engine and one image, not one of each
  // per pool thread.
  malloc_trim(0);
  return out;
}

std::size_t TesseractRecognizer::engines_loaded() const {
  std::lock_guard lock(pool_->mu);
  return pool_->loaded;
}

std::size_t TesseractRecognizer::engines_alive() const {
  std::lock_guard lock(pool_->mu);
  return pool_->alive;
}

}  // namespace pelto::desktop
