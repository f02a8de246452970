#pragma once
// The pages' native HTTP uploads: a session per upload id whose body is pushed chunk by chunk
// and streamed to the server while it arrives, with one chunk waiting at most.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/json/json.hpp"
#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::uint64_t kNativeUploadResponseLimit = 16'777'216;
// Uploads at once, counting those whose request is still being torn down.
inline constexpr std::size_t kMaxNativeUploads = 16;

struct NativeTransferRequest {
  std::string upload_id;
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
  std::optional<std::uint64_t> stall_timeout_ms;
};
pelto::json::Result<NativeTransferRequest> read_native_transfer_request(
    const pelto::json::Value& v);

struct NativeUploadResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The response, or the error text that ends the upload.
using NativeUploadOutcome = framework::Result<NativeUploadResponse>;
framework::Json native_upload_response_json(const NativeUploadResponse& response);

// The lower-case hyphenated form of a UUID in any of its usual spellings.
framework::Result<std::string> parse_upload_uuid(std::string_view text);
// The value of a header whose bytes are all tabs or printable ASCII; "Missing {} header".
framework::Result<std::string> required_header_value(const framework::Headers& headers,
                                                     std::string_view name);
// The stall limit: 120 s when absent, never below 1 s.
std::chrono::milliseconds native_upload_stall_timeout(std::optional<std::uint64_t> ms);

namespace detail {
struct UploadCore;
}

// The upload sessions, registered empty at start-up. Each upload's request runs on a thread of
// its own and one more thread ends stalled sessions; all of them are joined by the time the
// state is destroyed (at quit), and a cancelled upload's by the time its cancel returns.
class NativeUploadState {
 public:
  NativeUploadState();
  ~NativeUploadState();
  NativeUploadState(const NativeUploadState&) = delete;
  NativeUploadState& operator=(const NativeUploadState&) = delete;

  framework::Result<> start(const NativeTransferRequest& request);
  // The chunk's length once it is queued for the request, 0 when the request stopped reading.
  pelto::async::Task<framework::Result<std::uint64_t>> write(const framework::Headers& headers,
                                                             const framework::InvokeBody& body);
  pelto::async::Task<NativeUploadOutcome> finish(std::string upload_id);
  pelto::async::Task<void> cancel(std::string upload_id);
  // Cancels every session and leaves the table empty, without waiting for their threads.
  void abort_all();
  // Cancels every session and joins every thread of the uploads (at quit). Blocking.
  void shut_down();
  // Threads of the uploads of every state still running (tests).
  static std::size_t running_threads();
  std::size_t session_count() const;
  // Whether a finish has taken the session and waits for its outcome.
  bool is_finishing(const std::string& upload_id) const;

 private:
  std::shared_ptr<detail::UploadCore> core_;
};

}  // namespace pelto::app
