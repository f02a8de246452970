#include "xlsx_engine/parts/shared_strings.hpp"

#include <fmt/format.h>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

bool run_has_format(const RichRun& run) {
  return run.bold || run.italic || run.underline || run.strikethrough || run.color || run.size ||
         run.family || run.vert_align;
}

class SharedStringsReader {
 public:
  SharedStringsReader(const ThemePalette& palette, const SharedStringLimits& limits)
      : palette_(palette), limits_(limits) {}

  EngineResult<SharedStringTable> run(XmlReader& reader) {
    while (true) {
      auto event = reader.next();
      if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
      if (event->kind == XmlEventKind::Eof) break;
      if (auto handled = handle(*event); !handled)
        return std::unexpected(std::move(handled.error()));
    }
    return std::move(table_);
  }

 private:
  EngineResult<void> handle(const XmlEvent& event) {
    // Only two pieces of one run of text can hold the two halves of a CR LF pair.
    if (event.kind != XmlEventKind::Text) after_cr_ = false;
    switch (event.kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty:
        return handle_tag(event.tag(), event.kind == XmlEventKind::Empty);
      case XmlEventKind::End:
        return handle_end(xml_local_name(event.text));
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!collecting_) return {};
        // Line breaks as XML reads them; a reference's CR is kept.
        append_xml_text(buffer_, event.text, after_cr_);
        if (event.kind == XmlEventKind::CData) after_cr_ = false;
        return bounded();
      case XmlEventKind::Reference: {
        if (!collecting_) return {};
        auto text = resolve_text_reference(event.text);
        if (!text) return std::unexpected(std::move(text.error()));
        buffer_.append(*text);
        return bounded();
      }
      default:
        return {};
    }
  }

  // The table is bounded as it grows, a piece at a time: a small part can inflate to gigabytes
  // of text.
  EngineResult<void> bounded() const {
    if (entry_text_.size() + buffer_.size() > limits_.entry_bytes) {
      return std::unexpected(EngineError::workbook(
          fmt::format("A shared string of xl/sharedStrings.xml holds more than {} bytes of text.",
                      limits_.entry_bytes)));
    }
    if (text_bytes_ + entry_text_.size() + buffer_.size() > limits_.text_bytes) {
      return std::unexpected(EngineError::workbook(
          fmt::format("xl/sharedStrings.xml holds more than {} bytes of shared string text.",
                      limits_.text_bytes)));
    }
    return {};
  }

  EngineResult<void> add_entry(SharedStringItem item) {
    if (table_.size() >= limits_.entries) {
      return std::unexpected(EngineError::workbook(
          fmt::format("xl/sharedStrings.xml holds more than {} shared strings.", limits_.entries)));
    }
    text_bytes_ += item.text.size();
    table_.push_back(std::move(item));
    return {};
  }

  EngineResult<void> handle_tag(const XmlTag& tag, bool empty) {
    const std::string_view name = tag.local_name();
    if (name == "si") {
      if (empty) return add_entry({});
      runs_.clear();
      open_run_.reset();
      entry_text_.clear();
      return {};
    }
    if (name == "r") {
      if (!empty) open_run_ = RichRun{};
      return {};
    }
    if (name == "rPh") {
      if (!empty) phonetic_ = true;
      return {};
    }
    if (name == "t") {
      if (empty && !open_run_) return {};
      auto space = read_start_tag_attr(tag, "space");
      if (!space) return std::unexpected(std::move(space.error()));
      // An empty t contributes nothing, so only a start tag begins collecting.
      if (!empty) {
        preserve_ = *space == "preserve";
        buffer_.clear();
        collecting_ = !phonetic_;
      }
      return {};
    }
    if (open_run_) return read_run_property(*open_run_, tag, palette_);
    return {};
  }

  EngineResult<void> handle_end(std::string_view name) {
    if (name == "rPh") {
      phonetic_ = false;
    } else if (name == "t") {
      if (!collecting_) return {};
      if (!is_valid_utf8(buffer_)) {
        return std::unexpected(EngineError::workbook("shared string text is not valid UTF-8"));
      }
      std::string text = trim_xml_text(buffer_, preserve_);
      entry_text_.append(text);
      if (open_run_) {
        open_run_->text.append(text);
        text_bytes_ += text.size();
      }
      collecting_ = false;
    } else if (name == "r") {
      if (open_run_) {
        runs_.push_back(std::move(*open_run_));
        open_run_.reset();
      }
    } else if (name == "si") {
      return finish_entry();
    }
    return {};
  }

  EngineResult<void> finish_entry() {
    SharedStringItem item;
    decode_cell_text(entry_text_);
    item.text = std::move(entry_text_);
    entry_text_.clear();
    for (auto& run : runs_) decode_cell_text(run.text);
    if (runs_.size() >= 2 || (runs_.size() == 1 && run_has_format(runs_.front()))) {
      item.rich = std::move(runs_);
    }
    runs_.clear();
    open_run_.reset();
    return add_entry(std::move(item));
  }

  const ThemePalette& palette_;
  SharedStringLimits limits_;
  std::uint64_t text_bytes_ = 0;
  SharedStringTable table_;
  std::string entry_text_;
  std::vector<RichRun> runs_;
  std::optional<RichRun> open_run_;
  bool phonetic_ = false;
  bool collecting_ = false;
  bool preserve_ = false;
  bool after_cr_ = false;  // the last piece of text ended in a literal CR
  std::string buffer_;
};

}  // namespace

EngineResult<void> read_run_property(RichRun& run, const XmlTag& tag, const ThemePalette& palette) {
  const std::string_view name = tag.local_name();
  auto attr = [&](std::string_view attr_name) { return read_start_tag_attr(tag, attr_name); };
  if (name == "color") {
    auto rgb = attr("rgb");
    if (!rgb) return std::unexpected(std::move(rgb.error()));
    auto indexed = attr("indexed");
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    auto theme = attr("theme");
    if (!theme) return std::unexpected(std::move(theme.error()));
    auto tint = attr("tint");
    if (!tint) return std::unexpected(std::move(tint.error()));
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    run.color = resolve_color_hex(view(*rgb), view(*indexed), view(*theme), view(*tint), palette);
    return {};
  }
  if (name != "b" && name != "i" && name != "u" && name != "strike" && name != "sz" &&
      name != "rFont" && name != "vertAlign") {
    return {};
  }
  auto val = attr("val");
  if (!val) return std::unexpected(std::move(val.error()));
  if (name == "b") {
    run.bold = !attr_off_flag(*val);
  } else if (name == "i") {
    run.italic = !attr_off_flag(*val);
  } else if (name == "strike") {
    run.strikethrough = !attr_off_flag(*val);
  } else if (name == "u") {
    run.underline = !(*val && **val == "none");
  } else if (name == "sz") {
    run.size = *val ? parse_decimal_double(**val) : std::nullopt;
  } else if (name == "rFont") {
    run.family = std::move(*val);
  } else if (*val && (**val == "superscript" || **val == "subscript")) {
    run.vert_align = std::move(*val);
  } else {
    run.vert_align.reset();
  }
  return {};
}

EngineResult<SharedStringTable> read_shared_strings_text(std::string_view document,
                                                         const ThemePalette& palette,
                                                         const SharedStringLimits& limits) {
  XmlReader reader(document);
  return SharedStringsReader(palette, limits).run(reader);
}

EngineResult<SharedStringTable> read_shared_strings(Archive& archive, const ThemePalette& palette,
                                                    const SharedStringLimits& limits) {
  auto entry = open_entry_by_name(archive, "xl/sharedStrings.xml");
  if (!entry) return SharedStringTable{};
  // Streamed, never held whole, and bounded by the size it declares.
  auto reader = entry_xml_reader(*entry);
  return SharedStringsReader(palette, limits).run(reader);
}

}  // namespace xlsx_engine
