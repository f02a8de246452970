#include "tendril/macos/system/permissions/provider_script.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/system/process/interrupts.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

namespace tendril::macos {

namespace {

constexpr std::string_view kLabel = "Provider script";
constexpr std::size_t kStderrTailBytes = 4096;

AdapterError too_slow() {
  return with_suggestion(
      adapter_error(ErrorCode::Timeout, "The provider script did not finish in time."),
      "Run `tendril sandbox status` to check the sandbox.");
}

AdapterError runner_failure(AdapterError e, const ProviderScriptRequest& request) {
  if (e.code == ErrorCode::Timeout) return too_slow();
  if (e.details && e.details->is_object() &&
      e.details->value("kind", "") == "subprocess_output_limit") {
    return with_suggestion(
        adapter_error(ErrorCode::ActionFailed,
                      "The provider script printed more output than tendril "
                      "reads."),
        "Check the log files in the working directory " + request.working_directory);
  }
  // The code, details and flags stay; the runner's own words become the platform text.
  std::string platform = e.cause ? *e.cause : e.message;
  e.message = "The provider script could not be run.";
  e.suggestion = "Check that the script at " + request.script_path + " is readable and that " +
                 request.working_directory + " is accessible.";
  e.cause = std::move(platform);
  return e;
}

}  // namespace

AdapterResult<ProviderScriptOutput> run_provider_script(const ProviderScriptRequest& request) {
  const auto until = checked_add(monotonic_now(), request.timeout);
  if (!until) return std::unexpected(too_slow());
  Deadline deadline;
  deadline.start = monotonic_now();
  deadline.expiry = *until;

  SubprocessCommand command;
  command.program = "/bin/sh";
  command.args.push_back(request.script_path);
  command.args.insert(command.args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : request.environment) env.push_back(name + "=" + value);
  command.env = std::move(env);
  command.cwd = request.working_directory;

  // An interrupt of this process ends the script's process group before it takes effect here.
  InterruptForwarding forwarding;
  auto output = run_bounded_subprocess(command, kLabel, deadline);
  if (!output) return std::unexpected(runner_failure(std::move(output.error()), request));
  ProviderScriptOutput out;
  out.stdout_bytes = std::move(output->stdout_bytes);
  const std::string_view err = output->stderr_bytes;
  out.stderr_text = pelto::encoding::utf8_lossy(
      err.substr(err.size() > kStderrTailBytes ? err.size() - kStderrTailBytes : 0));
  out.exit_code =
      WIFSIGNALED(output->status) ? 128 + WTERMSIG(output->status) : WEXITSTATUS(output->status);
  return out;
}

}  // namespace tendril::macos
