#include "tendril/macos/system/permissions/permission_helper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/system/permissions/permission_status.hpp"
#include "tendril/macos/system/process/launch_checks.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

extern char** environ;

namespace tendril::macos {

using nlohmann::json;

namespace {

constexpr std::string_view kLabel = "macOS permission prompt helper";
constexpr std::size_t kStderrCauseBytes = 4096;

AdapterError internal(std::string message) { return adapter_error(ErrorCode::Internal, message); }

// This process's environment with the protocol's variables put last, in their order.
std::vector<std::string> helper_environment(const std::vector<std::string>& protocol) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(protocol.begin(), protocol.end(), [&](const auto& p) {
      return std::string_view(p).substr(0, p.find('=')) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), protocol.begin(), protocol.end());
  return env;
}

}  // namespace

AdapterError invalid_permission_helper_response(std::string_view reason) {
  return with_details(
      with_error_cause(adapter_error(ErrorCode::AppUnresponsive,
                                     "macOS permission prompt helper returned an invalid response"),
                       reason),
      json{{"kind", "permission_prompt_helper"}, {"complete", false}});
}

AdapterResult<bool> parse_permission_helper_response(std::string_view reply, std::string_view token,
                                                     std::string_view operation) {
  if (reply.size() > kMaxPermissionReplyBytes)
    return std::unexpected(
        invalid_permission_helper_response("response exceeded the protocol size limit"));
  const json value = json::parse(reply, nullptr, false);
  if (value.is_discarded())
    return std::unexpected(
        invalid_permission_helper_response("response was not exactly one JSON value"));
  if (!value.is_object() || value.size() != 4 || !value.contains("version") ||
      !value.contains("token") || !value.contains("operation") || !value.contains("granted"))
    return std::unexpected(invalid_permission_helper_response("response had an invalid field set"));
  const json& version = value.at("version");
  const json& answered_token = value.at("token");
  const json& answered_operation = value.at("operation");
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1 ||
      !answered_token.is_string() || answered_token.get<std::string>() != token ||
      !answered_operation.is_string() || answered_operation.get<std::string>() != operation)
    return std::unexpected(
        invalid_permission_helper_response("response identity did not match the request"));
  if (!value.at("granted").is_boolean())
    return std::unexpected(
        invalid_permission_helper_response("response omitted the diagnostic grant state"));
  return value.at("granted").get<bool>();
}

AdapterResult<bool> run_permission_helper(const Platform& p, std::string_view operation,
                                          const Deadline& d) {
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  const pid_t self = ::getpid();
  const auto path = process_executable_path(p.processes, self);
  std::error_code ec;
  const auto executable = path ? std::filesystem::canonical(*path, ec) : std::filesystem::path();
  if (!path || ec) {
    return std::unexpected(internal("Resolve current executable: " +
                                    (ec ? ec.message() : std::string("no executable path"))));
  }
  const std::string program = executable.string();
  if (!pelto::encoding::is_valid_utf8(program))
    return std::unexpected(internal("Permission helper executable path is not valid UTF-8"));
  if (self < 0) return std::unexpected(internal("Permission helper parent PID is out of range"));
  auto instance = process_instance_token(p.processes, self);
  if (!instance) return std::unexpected(std::move(instance.error()));
  if (!*instance) return std::unexpected(internal("Permission helper parent identity disappeared"));
  auto token = new_correlation_token("Could not create permission helper correlation token: ");
  if (!token) return std::unexpected(std::move(token.error()));

  SubprocessCommand command;
  command.program = program;
  command.env = helper_environment({"TENDRIL_PERMISSION_HELPER=v1",
                                    "TENDRIL_PERMISSION_OPERATION=" + std::string(operation),
                                    "TENDRIL_PERMISSION_TOKEN=" + *token,
                                    "TENDRIL_PERMISSION_PARENT_PID=" + std::to_string(self),
                                    "TENDRIL_PERMISSION_PARENT_INSTANCE=" + **instance,
                                    "TENDRIL_PERMISSION_EXECUTABLE=" + program});
  if (!checked_add(monotonic_now(), deadline_remaining(d)))
    return std::unexpected(internal("Permission helper deadline is out of range"));
  auto output = run_bounded_subprocess(command, kLabel, d);
  if (!output) return std::unexpected(std::move(output.error()));
  if (!WIFEXITED(output->status) || WEXITSTATUS(output->status) != 0) {
    const json code = WIFEXITED(output->status) ? json(WEXITSTATUS(output->status)) : json(nullptr);
    return std::unexpected(with_details(
        with_error_cause(adapter_error(ErrorCode::AppUnresponsive,
                                       "macOS permission prompt helper rejected its invocation"),
                         pelto::encoding::utf8_lossy(
                             std::string_view(output->stderr_bytes).substr(0, kStderrCauseBytes))),
        json{{"kind", "permission_prompt_helper"}, {"exit_code", code}, {"complete", false}}));
  }
  return parse_permission_helper_response(output->stdout_bytes, *token, operation);
}

AdapterResult<PermissionStatus> request_permission(const Platform& p, const Deadline& d) {
  for (std::string_view operation : kPermissionOperations) {
    if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
    // The helper's own view of the grant is a diagnostic only: the status is read afresh.
    if (auto ran = run_permission_helper(p, operation, d); !ran)
      return std::unexpected(std::move(ran.error()));
  }
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  return read_permission_status(d);
}

}  // namespace tendril::macos
