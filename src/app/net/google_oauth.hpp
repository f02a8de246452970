#pragma once
// Desktop sign-in with Google: the authorization-code flow with PKCE (S256) through the system
// browser and a loopback redirect on 127.0.0.1. Only the code, the verifier and the redirect
// address come back; the pages exchange them for tokens.

#include <chrono>
#include <string>
#include <string_view>

#include "common/async/task.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::string_view kGoogleAuthorizeUrl =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kOAuthCallbackPath = "/oauth/google/callback";

struct GoogleOAuthOptions {
  std::string authorize_url = std::string(kGoogleAuthorizeUrl);  // PELTO_OAUTH_AUTHORIZE_URL
  std::chrono::milliseconds deadline{120'000};
  // Each accepted connection delivers its request head within this, or is answered 400.
  std::chrono::milliseconds head_bound{10'000};
};
GoogleOAuthOptions google_oauth_options_from_environment();

// `length` characters of A-Z, a-z, 0-9, each uniform, from OpenSSL's generator.
std::string random_code_verifier(std::size_t length);
// base64url without padding of SHA-256 of the verifier.
std::string code_challenge(std::string_view verifier);
std::string oauth_result_page(std::string_view title, std::string_view message);

// What one request to the loopback callback asks of the sign-in waiting at `origin` with
// `state`: an answer that leaves it waiting (a bad request, or one for another page or sign-in),
// or the end of it, with the error the provider reported or the authorization code.
struct OAuthCallback {
  enum class Outcome { bad_request, not_found, failed, no_code, code } outcome;
  std::string value;  // the provider's error (failed) or the code (code)
};
OAuthCallback read_oauth_callback(std::string_view head, std::string_view origin,
                                  std::string_view state);

// {code, codeVerifier, redirectUri}, or the error text.
pelto::async::Task<framework::Result<framework::Json>> start_google_desktop_oauth(
    std::string client_id, GoogleOAuthOptions options);
// Cancels the running sign-in; nothing without one.
void cancel_google_desktop_oauth();

}  // namespace pelto::app
