#include "app/net/native_upload.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "app/net/upstream_http.hpp"
#include "common/async/blocking.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"

namespace pelto::app {
namespace {

namespace json = pelto::json;
using Clock = std::chrono::steady_clock;

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c > 127 || !is_tchar(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses an unsigned decimal with an optional "+", naming what is wrong as integer parsers do.
framework::Result<std::uint64_t> parse_offset(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

// The body channel: room for one chunk, and the writes waiting for that room.
struct BodyChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> slot;
  std::size_t slot_pos = 0;
  std::deque<std::pair<std::string, async::ReplySlot<bool>>> waiting;
  int senders = 1;
  bool closed = false;
  std::atomic<bool> cancelled{false};

  void cancel() {
    cancelled = true;
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  // The request stopped reading: every waiting chunk is refused.
  void close() {
    std::deque<std::pair<std::string, async::ReplySlot<bool>>> refused;
    {
      std::lock_guard lock(mu);
      closed = true;
      slot.reset();
      refused.swap(waiting);
    }
    for (auto& [chunk, reply] : refused) reply.set(false);
  }
  void drop_sender() {
    std::lock_guard lock(mu);
    --senders;
    cv.notify_all();
  }
  // Fills `out` from the queued chunk; 0 at the end of the body.
  std::size_t read(char* out, std::size_t room) {
    std::optional<async::ReplySlot<bool>> accepted;
    std::size_t copied = 0;
    {
      std::unique_lock lock(mu);
      while (!slot && senders > 0 && !cancelled) cv.wait_for(lock, std::chrono::milliseconds(200));
      if (cancelled) return CURL_READFUNC_ABORT;
      if (!slot) return 0;
      copied = std::min(room, slot->size() - slot_pos);
      std::memcpy(out, slot->data() + slot_pos, copied);
      slot_pos += copied;
      if (slot_pos == slot->size()) {
        slot.reset();
        slot_pos = 0;
        if (!waiting.empty()) {
          slot = std::move(waiting.front().first);
          accepted = waiting.front().second;
          waiting.pop_front();
        }
      }
    }
    if (accepted) accepted->set(true);
    return copied;
  }
};

struct Session {
  std::thread worker;  // the HTTP exchange; joined by whoever takes the session out
  std::optional<async::ReplySlot<NativeUploadOutcome>> result;
  Clock::time_point last_activity;
  std::chrono::milliseconds stall_timeout;
  std::shared_ptr<BodyChannel> channel;  // its cancel flag is the session's token
  bool has_sender = true;
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
  bool body_closed = false;
};

struct Exchange {
  std::shared_ptr<BodyChannel> channel;
  NativeUploadResponse response;
  bool too_large = false;
};

std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) {
  return static_cast<Exchange*>(user)->channel->read(out, size * n);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();  // an interim response came first
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto name = encoding::ascii_lower(line.substr(0, colon));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  if (name == "content-length") {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && declared > kNativeUploadResponseLimit)) {
      x->too_large = true;
      return 0;
    }
  }
  x->response.headers.emplace_back(std::move(name), encoding::utf8_lossy(value));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t bytes = size * n;
  if (bytes > kNativeUploadResponseLimit - x->response.body.size()) {
    x->too_large = true;
    return 0;
  }
  x->response.body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->channel->cancelled ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct PreparedRequest {
  std::unique_ptr<CURL, CurlDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string url;
  std::string method;
  std::uint64_t length = 0;
};

std::string status_text(long status) {
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return {};
  auto phrase = boost::beast::http::obsolete_reason(s);
  return std::string(phrase.data(), phrase.size());
}

NativeUploadOutcome run_native_upload(PreparedRequest& request, Exchange& x) {
  CURL* c = request.easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, request.headers.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  CURLcode code = curl_easy_perform(c);
  if (x.channel->cancelled) return std::unexpected(std::string("Native file transfer cancelled"));
  if (x.too_large) return std::unexpected(std::string("Native upload response is too large"));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    if (code == CURLE_WRITE_ERROR && status > 0)
      return std::unexpected(
          fmt::format("Could not read native upload response: {}", curl_easy_strerror(code)));
    return std::unexpected(
        fmt::format("Native upload request failed: {}", curl_easy_strerror(code)));
  }
  x.response.status = static_cast<std::uint16_t>(status);
  x.response.status_text = status_text(status);
  return std::move(x.response);
}

framework::Result<PreparedRequest> prepare(const NativeTransferRequest& request) {
  PreparedRequest out;
  out.url = request.url;
  out.method = request.method;
  out.length = request.content_length;
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    if (auto* next = curl_slist_append(list, line.c_str())) {
      list = next;
      return true;
    }
    return false;
  };
  for (const auto& [name, value] : request.headers) {
    // An empty value needs curl's "Name;" spelling, as "Name:" would remove the header.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      curl_slist_free_all(list);
      return std::unexpected(std::string("Could not create native upload client: out of memory"));
    }
  }
  // Sends the body at once: a page-driven stream has nothing to gain from 100-continue.
  append("Expect:");
  out.headers.reset(list);
  auto options = native_upload_client_options(request.url);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  out.easy.reset(curl_easy_init());
  if (!out.easy)
    return std::unexpected(std::string(
        "Could not create native upload client: the HTTP library could not create a handle"));
  CURL* c = out.easy.get();
  CURLcode code = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                                   static_cast<long>(options.connect_timeout.count()));
  if (code == CURLE_OK && options.bypass_proxy) code = curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (code != CURLE_OK)
    return std::unexpected(
        fmt::format("Could not create native upload client: {}", curl_easy_strerror(code)));
  return out;
}

}  // namespace

namespace detail {
struct UploadCore {
  std::mutex mu;
  std::condition_variable changed;  // wakes the watchdog
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::vector<std::thread> ended;  // workers of sessions taken out, for the watchdog to join
  std::thread watchdog;
  bool stopping = false;
};
}  // namespace detail

namespace {

std::atomic<std::size_t> running_threads{0};

// Counts a thread of the uploads as running until its body has returned.
struct RunningThread {
  RunningThread() { ++running_threads; }
  ~RunningThread() { --running_threads; }
};

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

// Takes the session out of the table (the caller holds its lock) with its worker.
std::thread take_session(detail::UploadCore& core,
                         std::unordered_map<std::string, std::shared_ptr<Session>>::iterator it) {
  std::thread worker = std::move(it->second->worker);
  core.sessions.erase(it);
  core.changed.notify_all();
  return worker;
}

// Ends the sessions that stayed idle past their stall timeout, and joins the workers of the
// sessions taken out without a wait for them; one thread for every upload of the state.
void watch_native_uploads(std::shared_ptr<detail::UploadCore> core) {
  RunningThread running;
  std::unique_lock lock(core->mu);
  while (!core->stopping) {
    if (!core->ended.empty()) {
      auto threads = std::move(core->ended);
      core->ended.clear();
      lock.unlock();
      join_all(threads);
      lock.lock();
      continue;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::shared_ptr<Session>> stalled;
    for (auto it = core->sessions.begin(); it != core->sessions.end();) {
      auto session = it->second;
      const auto due = session->last_activity + session->stall_timeout;
      if (now >= due) {
        core->ended.push_back(take_session(*core, it++));
        stalled.push_back(std::move(session));
        continue;
      }
      if (!next || due < *next) next = due;
      ++it;
    }
    if (!stalled.empty()) {
      lock.unlock();
      for (auto& session : stalled) session->channel->cancel();
      lock.lock();
      continue;
    }
    if (next) {
      core->changed.wait_until(lock, *next);
    } else {
      core->changed.wait(lock);
    }
  }
}

// Joins a worker on the blocking pool, so the caller's thread never waits for it.
pelto::async::Task<void> join_later(std::thread worker) {
  if (!worker.joinable()) co_return;
  auto join = pelto::async::run_blocking(
      [worker = std::make_shared<std::thread>(std::move(worker))] { worker->join(); });
  co_await std::move(join);
}

}  // namespace

json::Result<NativeTransferRequest> read_native_transfer_request(const json::Value& v) {
  auto header_pair =
      [](const json::Value& item) -> json::Result<std::pair<std::string, std::string>> {
    if (!item.is_array()) return std::unexpected(json::invalid_type(item, "a tuple of size 2"));
    if (item.items.size() != 2)
      return std::unexpected(json::invalid_length(item.items.size(), "a tuple of size 2"));
    auto name = json::read_string(item.items[0]);
    if (!name) return std::unexpected(name.error());
    auto value = json::read_string(item.items[1]);
    if (!value) return std::unexpected(value.error());
    return std::pair{std::move(*name), std::move(*value)};
  };
  static const json::Field<NativeTransferRequest> kFields[] = {
      json::field("uploadId", &NativeTransferRequest::upload_id),
      json::field("url", &NativeTransferRequest::url),
      json::field("method", &NativeTransferRequest::method),
      json::field("headers", &NativeTransferRequest::headers, json::array_of(header_pair)),
      json::field("contentLength", &NativeTransferRequest::content_length),
      json::field("stallTimeoutMs", &NativeTransferRequest::stall_timeout_ms),
  };
  return json::read_record<NativeTransferRequest>(v, "struct NativeTransferRequest", kFields);
}

framework::Json native_upload_response_json(const NativeUploadResponse& r) {
  framework::Json out = framework::Json::object();
  out["status"] = r.status;
  out["statusText"] = r.status_text;
  auto headers = framework::Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  out["headers"] = std::move(headers);
  auto body = framework::Json::array();
  body.get_ref<framework::Json::array_t&>().reserve(r.body.size());
  for (unsigned char b : r.body) body.push_back(b);
  out["body"] = std::move(body);
  return out;
}

framework::Result<std::string> parse_upload_uuid(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("Invalid native upload id: {}", why));
  };
  std::string_view s = text;
  if (s.size() == 45 && encoding::ascii_lower(s.substr(0, 9)) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string digits;
  if (s.size() == 32) {
    digits = s;
  } else if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return fail("invalid group format");
      if (!dash) digits.push_back(s[i]);
    }
  } else {
    return fail(fmt::format("invalid length: expected 32 or 36 characters, found {}", s.size()));
  }
  for (char c : digits) {
    if (hex_digit(c) < 0) return fail(fmt::format("invalid character: found `{}`", c));
  }
  std::string key;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) key.push_back('-');
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  return key;
}

framework::Result<std::string> required_header_value(const framework::Headers& headers,
                                                     std::string_view name) {
  auto lower = encoding::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (encoding::ascii_lower(key) != lower) continue;
    if (!is_header_value(value) ||
        std::any_of(value.begin(), value.end(), [](unsigned char c) { return c > 126; }))
      break;
    return value;
  }
  return std::unexpected(fmt::format("Missing {} header", name));
}

std::chrono::milliseconds native_upload_stall_timeout(std::optional<std::uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(120'000);
  return std::chrono::milliseconds(std::max<std::uint64_t>(*ms, 1'000));
}

NativeUploadState::NativeUploadState() : core_(std::make_shared<detail::UploadCore>()) {}

NativeUploadState::~NativeUploadState() { shut_down(); }

void NativeUploadState::shut_down() {
  abort_all();
  std::thread watchdog;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    core_->changed.notify_all();
    watchdog = std::move(core_->watchdog);
  }
  if (watchdog.joinable()) watchdog.join();
  std::lock_guard lock(core_->mu);
  join_all(core_->ended);
  core_->stopping = false;  // a later upload starts a watchdog of its own
}

framework::Result<> NativeUploadState::start(const NativeTransferRequest& request) {
  auto key = parse_upload_uuid(request.upload_id);
  if (!key) return std::unexpected(key.error());
  auto url = boost::urls::parse_absolute_uri(request.url);
  if (!url) return std::unexpected(fmt::format("Invalid upload URL: {}", url.error().message()));
  auto scheme = encoding::ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https")
    return std::unexpected(std::string("Native file transfer only supports HTTP(S) URLs"));
  if (!is_token(request.method))
    return std::unexpected(std::string("Invalid upload method: invalid HTTP method"));
  NativeTransferRequest checked = request;
  checked.headers.clear();
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      return std::unexpected(std::string("Invalid upload header name: invalid HTTP header name"));
    auto lower = encoding::ascii_lower(name);
    if (lower == "connection" || lower == "content-length" || lower == "host" ||
        lower == "transfer-encoding")
      continue;
    if (!is_header_value(value))
      return std::unexpected(
          std::string("Invalid upload header value: failed to parse header value"));
    checked.headers.emplace_back(name, value);
  }
  auto prepared = prepare(checked);
  if (!prepared) return std::unexpected(prepared.error());

  auto session = std::make_shared<Session>();
  session->channel = std::make_shared<BodyChannel>();
  session->result.emplace();
  session->stall_timeout = native_upload_stall_timeout(request.stall_timeout_ms);
  session->declared = request.content_length;
  // The id is checked and the session registered before anything connects, so a refused
  // upload sends nothing anywhere.
  std::lock_guard lock(core_->mu);
  if (core_->sessions.contains(*key))
    return std::unexpected(std::string("Native upload id is already in use"));
  if (core_->sessions.size() + core_->ended.size() >= kMaxNativeUploads) {
    return std::unexpected(
        fmt::format("Too many native uploads at once (limit {})", kMaxNativeUploads));
  }
  try {
    if (!core_->watchdog.joinable()) core_->watchdog = std::thread(watch_native_uploads, core_);
    session->worker =
        std::thread([prepared = std::make_shared<PreparedRequest>(std::move(*prepared)),
                     channel = session->channel, outcome = *session->result]() mutable {
          RunningThread running;
          Exchange x{channel, {}, false};
          auto result = run_native_upload(*prepared, x);
          channel->close();
          outcome.set(std::move(result));
        });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Could not start native upload: {}", e.what()));
  }
  session->last_activity = Clock::now();
  core_->sessions.emplace(*key, std::move(session));
  core_->changed.notify_all();
  return {};
}

pelto::async::Task<framework::Result<std::uint64_t>> NativeUploadState::write(
    const framework::Headers& headers, const framework::InvokeBody& body) {
  using R = framework::Result<std::uint64_t>;
  auto key = required_header_value(headers, "X-Upload-Id");
  if (!key) co_return std::unexpected(key.error());
  auto offset_text = required_header_value(headers, "X-Upload-Offset");
  if (!offset_text) co_return std::unexpected(offset_text.error());
  auto offset = parse_offset(*offset_text);
  if (!offset)
    co_return std::unexpected(fmt::format("Invalid upload offset: {}", offset.error().message));
  const auto* bytes = std::get_if<std::string>(&body);
  if (!bytes) co_return std::unexpected(std::string("Native upload chunk must use binary IPC"));
  if (bytes->empty()) co_return std::unexpected(std::string("Native upload chunk is empty"));
  std::string chunk = *bytes;
  std::uint64_t length = chunk.size();

  auto core = core_;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(core->mu);
    auto it = core->sessions.find(*key);
    if (it == core->sessions.end())
      co_return std::unexpected(std::string("Native upload session was not found"));
    session = it->second;
    if (*offset != session->received)
      co_return std::unexpected(fmt::format(
          "Native upload offset mismatch: expected {}, received {}", session->received, *offset));
    if (*offset > UINT64_MAX - length)
      co_return std::unexpected(std::string("Native upload length overflow"));
    if (*offset + length > session->declared)
      co_return std::unexpected(std::string("Native upload exceeded its declared length"));
    if (!session->has_sender)
      co_return std::unexpected(std::string("Native upload is already finishing"));
    session->received = *offset + length;
  }

  auto& channel = *session->channel;
  bool handed = false;
  std::optional<async::ReplySlot<bool>> wait;
  {
    std::lock_guard lock(channel.mu);
    if (!channel.closed) {
      if (!channel.slot) {
        channel.slot = std::move(chunk);
        channel.slot_pos = 0;
        channel.cv.notify_all();
        handed = true;
      } else {
        wait.emplace();
        channel.waiting.emplace_back(std::move(chunk), *wait);
      }
    }
  }
  if (wait) {
    auto op = wait->wait();
    auto answer = co_await std::move(op);
    handed = answer.value_or(false);
  }

  std::lock_guard lock(core->mu);
  auto it = core->sessions.find(*key);
  bool present = it != core->sessions.end() && it->second == session;
  if (handed) {
    if (present) session->last_activity = Clock::now();
    co_return R(length);
  }
  if (present) {
    session->received = *offset;
    session->body_closed = true;
    session->last_activity = Clock::now();
  }
  co_return R(0);
}

pelto::async::Task<NativeUploadOutcome> NativeUploadState::finish(std::string upload_id) {
  auto core = core_;
  std::shared_ptr<Session> session;
  async::ReplySlot<NativeUploadOutcome> outcome;
  {
    std::unique_lock lock(core->mu);
    auto it = core->sessions.find(upload_id);
    if (it == core->sessions.end())
      co_return std::unexpected(std::string("Native upload session was not found"));
    session = it->second;
    if (session->received != session->declared && !session->body_closed) {
      std::thread worker = take_session(*core, it);
      lock.unlock();
      session->channel->cancel();
      auto join = join_later(std::move(worker));
      co_await std::move(join);
      co_return std::unexpected(
          fmt::format("Native upload length mismatch: expected {}, received {}", session->declared,
                      session->received));
    }
    if (!session->has_sender)
      co_return std::unexpected(std::string("Native upload is already finishing"));
    if (!session->result)
      co_return std::unexpected(std::string("Native upload result is already pending"));
    session->has_sender = false;
    outcome = std::move(*session->result);
    session->result.reset();
    session->last_activity = Clock::now();
  }
  session->channel->drop_sender();
  auto op = outcome.wait();
  auto result = co_await std::move(op);
  std::thread worker;
  {
    std::lock_guard lock(core->mu);
    auto it = core->sessions.find(upload_id);
    if (it != core->sessions.end() && it->second == session) worker = take_session(*core, it);
  }
  auto join = join_later(std::move(worker));
  co_await std::move(join);
  if (!result) co_return std::unexpected(std::string("Native upload task stopped unexpectedly"));
  co_return std::move(*result);
}

pelto::async::Task<void> NativeUploadState::cancel(std::string upload_id) {
  std::shared_ptr<Session> session;
  std::thread worker;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->sessions.find(upload_id);
    if (it == core_->sessions.end()) co_return;
    session = it->second;
    worker = take_session(*core_, it);
  }
  session->channel->cancel();
  auto join = join_later(std::move(worker));
  co_await std::move(join);
}

void NativeUploadState::abort_all() {
  std::vector<std::shared_ptr<Session>> taken;
  {
    std::lock_guard lock(core_->mu);
    for (auto& [key, session] : core_->sessions) {
      core_->ended.push_back(std::move(session->worker));
      taken.push_back(session);
    }
    core_->sessions.clear();
    core_->changed.notify_all();
  }
  for (auto& session : taken) session->channel->cancel();
}

std::size_t NativeUploadState::running_threads() { return pelto::app::running_threads; }

std::size_t NativeUploadState::session_count() const {
  std::lock_guard lock(core_->mu);
  return core_->sessions.size();
}

bool NativeUploadState::is_finishing(const std::string& upload_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->sessions.find(upload_id);
  return it != core_->sessions.end() && !it->second->has_sender;
}

}  // namespace pelto::app
