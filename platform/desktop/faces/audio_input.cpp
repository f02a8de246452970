#include "platform/desktop/faces/audio_input.hpp"

namespace pelto::desktop {

std::string_view sample_format_name(SampleFormat f) {
  static constexpr std::string_view kNames[] = {"I8",  "I16", "I32", "I64", "U8",
                                                "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<std::size_t>(f)];
}

std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    default:
      return 8;
  }
}

}  // namespace pelto::desktop
