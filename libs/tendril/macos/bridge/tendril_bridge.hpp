#pragma once
// The native bridge: the only code of the adapter that talks to the application framework
// (the workspace face), through eight plain C functions. Everything that crosses it is a C
// scalar, a fixed-layout record, a byte buffer or a function pointer with an opaque context; no
// framework object, exception or temporary value escapes, and every framework exception raised
// inside becomes a status value. Buffers the bridge returns are freed with
// tendril_free_bridge_bytes; a caller's opaque context is handed back, exactly once, to the
// release function given with it.

#include <cstddef>
#include <cstdint>

extern "C" {

// What a launch completion receives; the pointers are valid only during the call.
struct TendrilLaunchResult {
  const void* application;  // the launched running application, null on failure
  std::int32_t pid;         // 0 on failure
  std::uint32_t reserved0;
  double launch_time;  // seconds since 1970; 0 without a launch date and on failure
  std::uint8_t terminated;
  std::uint8_t reached_workspace;  // the request was handed to the workspace
  std::uint8_t failure_code;       // 0, or one of the launch failure codes below
  std::uint8_t reserved1[5];
  const char* message;  // NUL-terminated UTF-8, null on success
  std::uint64_t message_len;
};

// Returned by value from the workspace snapshot.
struct TendrilSnapshotResult {
  std::uint8_t status;
  std::uint8_t reserved[7];
  const char* failure_field;
  std::int32_t failure_index;
  std::int32_t failure_pid;
  char* bytes;  // the JSON text, from the C allocator, or null
  std::uint64_t length;
};

typedef void (*TendrilLaunchCompletion)(void* user_data, const TendrilLaunchResult* result);
typedef void (*TendrilRelease)(void* user_data);
// True when the process is NOT the expected instance.
typedef bool (*TendrilIdentityPredicate)(bool has_launch_date, double expected_launch_time,
                                         double actual_launch_time);

// The caller's opaque context on the bridge's heap (zero-filled at allocation).
struct TendrilReleaseBox {
  void* user_data;
  TendrilRelease release;
  std::uint8_t released;
};

// True when the completion has been or will be called exactly once; the user data is released
// exactly once in every case (already, when false comes back).
bool tendril_open_application(const std::uint8_t* request, std::size_t request_len, void* user_data,
                              TendrilLaunchCompletion completion, TendrilRelease release);
bool tendril_running_application_is_live(const void* application, std::int32_t pid);
// 1 finished launching, 0 not yet, -1 no running application with the pid.
std::int32_t tendril_app_finished_launching(std::int32_t pid);
// Low byte the terminate status, high byte 1 when a terminate request was sent.
std::uint16_t tendril_terminate_application(std::int32_t pid, bool force,
                                            TendrilIdentityPredicate predicate,
                                            double expected_launch_time);
std::uint8_t tendril_ensure_cocoa_multithreaded(void);
TendrilSnapshotResult tendril_copy_workspace_snapshot_json(bool frontmost_only);
void tendril_free_bridge_bytes(void* bytes);
// x, y, width, height in points, origin at the main display's top-left corner, y downward.
bool tendril_visible_frame(std::uint32_t display_id, double* frame);

}  // extern "C"

// The records are read by position across the C boundary: their layout is fixed.
static_assert(sizeof(void*) == 8, "the bridge's records assume 64-bit pointers");
static_assert(sizeof(TendrilLaunchResult) == 48);
static_assert(offsetof(TendrilLaunchResult, application) == 0);
static_assert(offsetof(TendrilLaunchResult, pid) == 8);
static_assert(offsetof(TendrilLaunchResult, reserved0) == 12);
static_assert(offsetof(TendrilLaunchResult, launch_time) == 16);
static_assert(offsetof(TendrilLaunchResult, terminated) == 24);
static_assert(offsetof(TendrilLaunchResult, reached_workspace) == 25);
static_assert(offsetof(TendrilLaunchResult, failure_code) == 26);
static_assert(offsetof(TendrilLaunchResult, reserved1) == 27);
static_assert(offsetof(TendrilLaunchResult, message) == 32);
static_assert(offsetof(TendrilLaunchResult, message_len) == 40);
static_assert(sizeof(TendrilSnapshotResult) == 40);
static_assert(offsetof(TendrilSnapshotResult, status) == 0);
static_assert(offsetof(TendrilSnapshotResult, failure_field) == 8);
static_assert(offsetof(TendrilSnapshotResult, failure_index) == 16);
static_assert(offsetof(TendrilSnapshotResult, failure_pid) == 20);
static_assert(offsetof(TendrilSnapshotResult, bytes) == 24);
static_assert(offsetof(TendrilSnapshotResult, length) == 32);
static_assert(sizeof(TendrilReleaseBox) == 24);
static_assert(offsetof(TendrilReleaseBox, user_data) == 0);
static_assert(offsetof(TendrilReleaseBox, release) == 8);
static_assert(offsetof(TendrilReleaseBox, released) == 16);

namespace tendril::macos {

// Launch failure codes.
inline constexpr std::uint8_t kLaunchBundleNotFound = 1;
inline constexpr std::uint8_t kLaunchInvalidRequest = 2;
inline constexpr std::uint8_t kLaunchException = 3;
inline constexpr std::uint8_t kLaunchServicesFailed = 4;

// Snapshot statuses.
inline constexpr std::uint8_t kSnapshotOk = 0;
inline constexpr std::uint8_t kSnapshotListUnusable = 1;
inline constexpr std::uint8_t kSnapshotJsonFailed = 3;
inline constexpr std::uint8_t kSnapshotAllocationFailed = 4;
inline constexpr std::uint8_t kSnapshotException = 5;

// Terminate statuses (the low byte).
inline constexpr std::uint8_t kTerminateAccepted = 0;
inline constexpr std::uint8_t kTerminateNoApplication = 1;
inline constexpr std::uint8_t kTerminateRefused = 2;
inline constexpr std::uint8_t kTerminateException = 3;
inline constexpr std::uint8_t kTerminateIdentityRefused = 5;

// Cocoa start statuses.
inline constexpr std::uint8_t kCocoaMultithreaded = 0;
inline constexpr std::uint8_t kCocoaNoThread = 1;
inline constexpr std::uint8_t kCocoaThreadUnfinished = 2;
inline constexpr std::uint8_t kCocoaStillSingleThreaded = 3;
inline constexpr std::uint8_t kCocoaException = 4;

// Bounds of the snapshot.
inline constexpr std::size_t kMaxSnapshotApplications = 8192;
inline constexpr std::size_t kMaxSnapshotBytes = 1'048'576;
inline constexpr std::size_t kMaxSnapshotTextBytes = 16'384;

}  // namespace tendril::macos
