#include "app/net/google_oauth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/async/cancellation_token.hpp"
#include "common/async/deadline.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "platform/desktop/system/url_launcher.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Fail = std::unexpected<std::string>;

constexpr std::size_t kMaxHead = 65'536;
constexpr std::size_t kReadPiece = 1'024;
constexpr std::size_t kInitialBuffer = 2'048;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("app::oauth"); }

// The one running sign-in's cancellation token, and which sign-in put it there.
struct PendingGoogleLogin {
  std::mutex mu;
  std::optional<pelto::async::CancellationToken> token;
  std::uint64_t owner = 0;
  std::uint64_t next = 1;
};
PendingGoogleLogin& pending() {
  static PendingGoogleLogin slot;
  return slot;
}

std::pair<pelto::async::CancellationToken, std::uint64_t> begin_google_login() {
  auto& p = pending();
  pelto::async::CancellationToken token;
  std::optional<pelto::async::CancellationToken> older;
  std::uint64_t owner;
  {
    std::lock_guard lock(p.mu);
    older = std::exchange(p.token, token);
    owner = p.owner = p.next++;
  }
  // Outside the lock: the older sign-in may end at once and empty its slot.
  if (older) older->cancel();
  return {token, owner};
}

// Empties the slot only while it still holds this sign-in's token, so a newer sign-in stays
// cancellable.
void clear_google_login(std::uint64_t owner) {
  auto& p = pending();
  std::lock_guard lock(p.mu);
  if (p.owner != owner) return;
  p.token.reset();
  p.owner = 0;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && pelto::encoding::hex_digit_value(s[i + 1]) >= 0 &&
               pelto::encoding::hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(pelto::encoding::hex_digit_value(s[i + 1]) * 16 +
                               pelto::encoding::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string response(std::string_view status, std::optional<std::string> html) {
  std::string out(status);
  out += "\r\n";
  if (html) {
    out += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(html->size()) + "\r\nConnection: close\r\n\r\n" + *html;
  } else {
    out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return out;
}

pelto::async::Task<void> write_callback_response(tcp::socket& socket, std::string_view status,
                                                 std::optional<std::string> html = std::nullopt) {
  auto bytes = response(status, std::move(html));
  boost::system::error_code ec;
  auto writing =
      asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The request head, or the reason it is refused.
pelto::async::Task<std::expected<std::string, std::string>> read_head(tcp::socket& socket) {
  std::string buffer;
  buffer.reserve(kInitialBuffer);
  char piece[kReadPiece];
  for (;;) {
    boost::system::error_code ec;
    auto reading =
        socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    auto n = co_await std::move(reading);
    if (ec == asio::error::eof) co_return buffer;
    if (ec) co_return Fail("Failed to read callback: " + ec.message());
    buffer.append(piece, n);
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) co_return buffer;
    if (buffer.size() > kMaxHead) co_return Fail(std::string("Callback request too large"));
  }
}

enum class Wait { Timeout, Cancelled };

}  // namespace

GoogleOAuthOptions google_oauth_options_from_environment() {
  GoogleOAuthOptions o;
  if (const char* url = std::getenv("PELTO_OAUTH_AUTHORIZE_URL"); url && *url)
    o.authorize_url = url;
  return o;
}

std::string random_code_verifier(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char b[4];
    if (RAND_bytes(b, 4) != 1) continue;
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                      (std::uint32_t{b[2]} << 8) | b[3];
    if ((v >> 27) == 0x1F) continue;  // the top six bits would be 62 or 63
    out += kAlphabet[v >> 26];
  }
  return out;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return pelto::encoding::base64url_encode(std::string_view(reinterpret_cast<char*>(digest), len));
}

std::string oauth_result_page(std::string_view title, std::string_view message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head><body style=\"font-family:-apple-system,BlinkMacSystemFont,Segoe "
         "UI,sans-serif;margin:40px\"><h2>" +
         std::string(title) + "</h2><p>" + std::string(message) + "</p></body></html>";
}

void cancel_google_desktop_oauth() {
  auto& p = pending();
  std::optional<pelto::async::CancellationToken> token;
  {
    std::lock_guard lock(p.mu);
    token = std::exchange(p.token, std::nullopt);
    p.owner = 0;
  }
  if (token) token->cancel();
}

OAuthCallback read_oauth_callback(std::string_view head, std::string_view origin,
                                  std::string_view state) {
  using Outcome = OAuthCallback::Outcome;
  auto text = pelto::encoding::utf8_lossy(head);
  if (text.empty()) return {Outcome::bad_request, {}};
  auto eol = text.find_first_of("\r\n");
  std::string line = text.substr(0, eol);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && pelto::encoding::is_ascii_space(line[i])) ++i;
    auto start = i;
    while (i < line.size() && !pelto::encoding::is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  const std::string full = words.size() >= 2 ? std::string(origin) + words[1] : std::string();
  auto target = boost::urls::parse_uri(full);
  if (words.size() < 2 || !target) return {Outcome::bad_request, {}};
  if (target->path() != kOAuthCallbackPath) return {Outcome::not_found, {}};
  std::optional<std::string> code, got_state, error;
  std::string_view query = target->encoded_query();
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = form_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (key == "code") code = value;
    if (key == "state") got_state = value;
    if (key == "error") error = value;
  }
  if (!got_state || *got_state != state) return {Outcome::not_found, {}};
  if (error) return {Outcome::failed, std::move(*error)};
  if (!code) return {Outcome::no_code, {}};
  return {Outcome::code, std::move(*code)};
}

pelto::async::Task<fw::Result<fw::Json>> start_google_desktop_oauth(std::string client_id,
                                                                    GoogleOAuthOptions options) {
  const std::string client(pelto::encoding::trim_ascii_space(client_id));
  if (client.empty()) co_return Fail(std::string("Google desktop client ID is not configured"));
  const auto verifier = random_code_verifier(64);
  const auto state = random_code_verifier(32);
  const auto challenge = code_challenge(verifier);

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Fail("Failed to start local OAuth callback server: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return Fail("Failed to read local OAuth callback address: " + ec.message());
  const std::string origin = "http://127.0.0.1:" + std::to_string(local.port());
  const std::string redirect_uri = origin + std::string(kOAuthCallbackPath);

  auto endpoint = boost::urls::parse_absolute_uri(options.authorize_url);
  if (!endpoint) co_return Fail("Failed to build Google auth URL: " + endpoint.error().message());
  std::string url = options.authorize_url + (endpoint->has_query() ? "&" : "?");
  const std::pair<const char*, std::string> pairs[] = {{"client_id", client},
                                                       {"redirect_uri", redirect_uri},
                                                       {"response_type", "code"},
                                                       {"scope", "openid email profile"},
                                                       {"state", state},
                                                       {"code_challenge", challenge},
                                                       {"code_challenge_method", "S256"},
                                                       {"access_type", "online"},
                                                       {"prompt", "select_account"}};
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    if (i) url += '&';
    url += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
  }

  auto [token, owner] = begin_google_login();
  struct Ending {
    std::uint64_t owner;
    tcp::acceptor* acceptor;
    ~Ending() {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      clear_google_login(owner);
    }
  } ending{owner, &acceptor};
  if (auto opened = pelto::desktop::open_url(url); !opened)
    co_return Fail("Failed to open system browser: " + opened.error().message);

  const auto deadline = pelto::async::Clock::now() + options.deadline;
  for (;;) {
    // The wait for a connection ends at the deadline or on cancellation.
    auto accept =
        [](tcp::acceptor& a) -> pelto::async::Task<std::expected<tcp::socket, std::string>> {
      boost::system::error_code e;
      auto accepting = a.async_accept(asio::redirect_error(asio::use_awaitable, e));
      auto s = co_await std::move(accepting);
      if (e) co_return Fail(e.message());
      co_return std::move(s);
    }(acceptor);
    auto cancellable = pelto::async::run_until_cancelled(token, std::move(accept));
    auto bounded = pelto::async::with_deadline_at(std::move(cancellable), deadline);
    auto waited = co_await std::move(bounded);
    // An accept aborted by the deadline or the cancellation ends with an error of its own; the
    // deadline and the token decide.
    if (!waited || pelto::async::Clock::now() >= deadline)
      co_return Fail(std::string("Google login timed out"));
    if (!*waited || token.is_cancelled()) co_return Fail(std::string("Google login cancelled"));
    if (!**waited) {
      logger()->warn("Google callback accept failed: {}", (**waited).error());
      continue;
    }
    tcp::socket socket = std::move(***waited);

    // The head is read within its own bound, and never past the deadline or a cancellation.
    const auto head_until = std::min(deadline, pelto::async::Clock::now() + options.head_bound);
    auto reading = pelto::async::run_until_cancelled(token, read_head(socket));
    auto bounded_read = pelto::async::with_deadline_at(std::move(reading), head_until);
    auto read = co_await std::move(bounded_read);
    if (pelto::async::Clock::now() >= deadline)
      co_return Fail(std::string("Google login timed out"));
    if (token.is_cancelled()) co_return Fail(std::string("Google login cancelled"));
    if (!read) {
      logger()->debug("Ignoring callback request: the request head did not arrive in time");
      auto refusing = write_callback_response(socket, "HTTP/1.1 400 Bad Request");
      co_await std::move(refusing);
      continue;
    }
    if (!*read) co_return Fail(std::string("Google login cancelled"));
    std::string head;
    if (!**read) {
      logger()->debug("Ignoring callback request: {}", (**read).error());
      auto refusing = write_callback_response(socket, "HTTP/1.1 400 Bad Request");
      co_await std::move(refusing);
      continue;
    }
    head = std::move(***read);
    auto callback = read_oauth_callback(head, origin, state);
    using Outcome = OAuthCallback::Outcome;
    if (callback.outcome == Outcome::bad_request || callback.outcome == Outcome::not_found) {
      if (callback.outcome == Outcome::bad_request && head.empty()) {
        logger()->debug("Ignoring callback request: Invalid callback request");
      }
      auto refusing = write_callback_response(socket, callback.outcome == Outcome::bad_request
                                                          ? "HTTP/1.1 400 Bad Request"
                                                          : "HTTP/1.1 404 Not Found");
      co_await std::move(refusing);
      continue;
    }
    const auto failed_page = oauth_result_page(
        "Google login failed", "Please close this browser tab and try again in PeLto AI Studio.");
    if (callback.outcome == Outcome::failed) {
      auto refusing = write_callback_response(socket, "HTTP/1.1 400 Bad Request", failed_page);
      co_await std::move(refusing);
      co_return Fail("Google login failed: " + callback.value);
    }
    if (callback.outcome == Outcome::no_code) {
      auto refusing = write_callback_response(socket, "HTTP/1.1 400 Bad Request", failed_page);
      co_await std::move(refusing);
      co_return Fail(std::string("Google callback did not include an authorization code"));
    }
    auto answering = write_callback_response(
        socket, "HTTP/1.1 200 OK",
        oauth_result_page("Google login complete",
                          "You can close this browser tab and return to PeLto AI Studio."));
    co_await std::move(answering);
    co_return fw::Json{
        {"code", callback.value}, {"codeVerifier", verifier}, {"redirectUri", redirect_uri}};
  }
}

}  // namespace pelto::app
