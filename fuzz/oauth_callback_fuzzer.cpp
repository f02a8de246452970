// The request head a browser sends to the sign-in's loopback callback. Only a request for the
// callback path with the sign-in's own state ends the sign-in (with the provider's error or the
// code); anything else is answered and the sign-in keeps waiting.

#include <cstdint>
#include <string>

#include "app/net/google_oauth.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Outcome = pelto::app::OAuthCallback::Outcome;
  const auto head = pelto::fuzz::as_text(data, size);
  const auto callback =
      pelto::app::read_oauth_callback(head, "http://127.0.0.1:43210", "Xy7StateOfThisSignIn");
  const bool ends = callback.outcome == Outcome::failed || callback.outcome == Outcome::no_code ||
                    callback.outcome == Outcome::code;
  if (ends && (head.find("Xy7StateOfThisSignIn") == std::string_view::npos &&
               head.find('%') == std::string_view::npos)) {
    pelto::fuzz::fail("a request without the sign-in's state ended it");
  }
  if (ends && head.find(pelto::app::kOAuthCallbackPath) == std::string_view::npos &&
      head.find('%') == std::string_view::npos) {
    pelto::fuzz::fail("a request for another path ended the sign-in");
  }
  return 0;
}
