// Messages from the browser's DevTools endpoint as the web view's client reads them: a text is
// an answer (an object with an unsigned id, carrying its result or its error's message), an
// event (an object with a method name) or nothing the client uses, and reading never throws.

#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/webview/devtools_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = pelto::webview::DevToolsMessage::Kind;
  const auto text = pelto::fuzz::as_text(data, size);
  const auto message = pelto::webview::read_devtools_message(text);
  const auto json = pelto::webview::Json::parse(text, nullptr, false);
  const bool answer = json.is_object() && json.contains("id") && json["id"].is_number_unsigned();
  if ((message.kind == Kind::answer) != answer) pelto::fuzz::fail("an answer read wrongly");
  if (message.kind == Kind::event && message.method.empty() && !json.contains("method")) {
    pelto::fuzz::fail("an event without a method");
  }
  if (message.kind == Kind::answer && !message.answer && message.answer.error().message.empty()) {
    pelto::fuzz::fail("an error answer without a message");
  }
  return 0;
}
