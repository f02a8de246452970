#include "node_runtime/domains/clipboard/clipboard_domain.hpp"

#include <exception>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/clipboard/clipboard_png.hpp"
#include "node_runtime/invoke/blocking_answer.hpp"
#include "platform/desktop/system/clipboard.hpp"

namespace pelto::node_runtime::clipboard {

namespace {

using desktop::DesktopError;
using nlohmann::json;

constexpr std::uint64_t kMaxImagePixels = 8'294'400;

std::string ask_read(const MethodParams&) { return "Read text from system clipboard"; }
std::string ask_write(const MethodParams&) { return "Write text to system clipboard"; }
std::string ask_read_image(const MethodParams&) { return "Read image from system clipboard"; }

// Runs `work` with an open clipboard on the blocking pool; a task that throws is reported
// the way a panicked task is.
template <class Work>
pelto::async::Task<CommandResult> with_clipboard(std::shared_ptr<ClipboardDomain> domain,
                                                 Work work) {
  return answer_on_pool(
      "clipboard", [board = domain->pasteboard, work = std::move(work)]() -> CommandResult {
        auto opened = desktop::open_clipboard(board);
        if (!opened) {
          return std::unexpected(
              NodeError::internal("Failed to access clipboard: " + opened.error().message));
        }
        return work(*opened);
      });
}

pelto::async::Task<CommandResult> read_text(std::shared_ptr<ClipboardDomain> domain, NoParams,
                                            Invocation) {
  return with_clipboard(std::move(domain), [](desktop::Clipboard& board) -> CommandResult {
    auto text = board.get_text();
    if (text) return json{{"hasText", true}, {"text", std::move(*text)}};
    if (text.error().code == DesktopError::Code::Unavailable) {
      return json{{"hasText", false}, {"text", nullptr}};
    }
    return std::unexpected(
        NodeError::internal("Failed to read clipboard: " + text.error().message));
  });
}

// The text is read after the approval, so a missing one is reported only then.
NodeResult<const json*> any_params(const MethodParams& params) { return &params.all(); }

pelto::async::Task<CommandResult> write_text(std::shared_ptr<ClipboardDomain> domain,
                                             const json* params, Invocation) {
  const MethodParams read(*params);
  auto text = read.required_text("text");
  if (!text) co_return std::unexpected(NodeError::validation_failed("Missing 'text' parameter"));
  auto job = with_clipboard(
      std::move(domain), [text = std::move(*text)](desktop::Clipboard& board) -> CommandResult {
        auto written = board.set_text(text);
        if (!written) {
          return std::unexpected(
              NodeError::internal("Failed to write clipboard: " + written.error().message));
        }
        return json{{"written", true}};
      });
  co_return co_await std::move(job);
}

pelto::async::Task<CommandResult> read_image(std::shared_ptr<ClipboardDomain> domain, NoParams,
                                             Invocation) {
  return with_clipboard(std::move(domain), [](desktop::Clipboard& board) -> CommandResult {
    auto failed = [](const DesktopError& e) -> CommandResult {
      if (e.code == DesktopError::Code::Unavailable) return json{{"hasImage", false}};
      return std::unexpected(NodeError::internal("Failed to read clipboard image: " + e.message));
    };
    // The size is checked from the header, so a huge image is refused before it is decoded.
    auto size = board.image_size();
    if (!size) return failed(size.error());
    // An image without pixels holds nothing to send.
    if (size->width == 0 || size->height == 0) return json{{"hasImage", false}};
    const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
    if (pixels > kMaxImagePixels) {
      return std::unexpected(NodeError::validation_failed(
          "Clipboard image too large: " + std::to_string(size->width) + "x" +
          std::to_string(size->height) + " (" + std::to_string(pixels) + " pixels, max " +
          std::to_string(kMaxImagePixels) + ")"));
    }
    auto image = board.get_image();
    if (!image) return failed(image.error());
    auto png = clipboard_image_png(image->width, image->height, image->pixels);
    if (!png) return std::unexpected(png.error());
    return json{{"base64", pelto::encoding::base64_encode(*png)},
                {"format", "png"},
                {"hasImage", true},
                {"height", image->height},
                {"width", image->width}};
  });
}

pelto::async::Task<CommandResult> has_image(std::shared_ptr<ClipboardDomain> domain, NoParams,
                                            Invocation) {
  auto job = with_clipboard(std::move(domain), [](desktop::Clipboard& board) -> CommandResult {
    auto text = board.get_text();
    if (!text && text.error().code != DesktopError::Code::Unavailable) {
      return json{{"hasImage", false}};
    }
    return json{{"hasImage", board.get_image().has_value()}};
  });
  auto answer = co_await std::move(job);
  // Whether an image is there is all this asks: a clipboard that fails answers false.
  if (!answer) co_return json{{"hasImage", false}};
  co_return answer;
}

class ClipboardFactory final : public TableFactory<ClipboardDomain> {
 public:
  explicit ClipboardFactory(std::shared_ptr<desktop::Pasteboard> pasteboard)
      : TableFactory("clipboard", clipboard_table()), pasteboard_(std::move(pasteboard)) {}

 protected:
  std::shared_ptr<ClipboardDomain> make(DomainLoan) const override {
    return std::make_shared<ClipboardDomain>(ClipboardDomain{pasteboard_});
  }

 private:
  std::shared_ptr<desktop::Pasteboard> pasteboard_;
};

}  // namespace

const CommandTable<ClipboardDomain>& clipboard_table() {
  static const CommandTable<ClipboardDomain> rows = {
      {"clipboard.read", no_params, read_text, ask_read},
      {"clipboard.write", any_params, write_text, ask_write},
      {"clipboard.readImage", no_params, read_image, ask_read_image},
      {"clipboard.hasImage", no_params, has_image},
  };
  return rows;
}

std::shared_ptr<const DomainFactory> clipboard_domain(
    std::shared_ptr<desktop::Pasteboard> pasteboard) {
  return std::make_shared<ClipboardFactory>(std::move(pasteboard));
}

}  // namespace pelto::node_runtime::clipboard
