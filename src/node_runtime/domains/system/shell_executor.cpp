#include "node_runtime/domains/system/shell_executor.hpp"

#include <sys/stat.h>

#include <string_view>

#include "common/encoding/encoding.hpp"
#include "node_runtime/approvals/command_validator.hpp"

namespace pelto::node_runtime::system {

namespace {

using pelto::async::Task;

bool needs_quotes(const std::string& word) {
  static constexpr std::u32string_view kSpecial = U"'\"\\$`!#&|;(){}";
  for (char32_t c : approvals::decode_utf8(word)) {
    if (pelto::encoding::is_unicode_white_space(c) ||
        kSpecial.find(c) != std::u32string_view::npos) {
      return true;
    }
  }
  return false;
}

NodeResult<approvals::ValidatedCommand> validated_command(const MethodParams& params) {
  auto command = params.required("command");
  if (!command) return std::unexpected(command.error());
  return approvals::validate_command(**command);
}

nlohmann::json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

std::string display_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string& word = argv[i];
    if (word.empty()) {
      line += "''";
    } else if (needs_quotes(word)) {
      line += '\'';
      for (char c : word) {
        if (c == '\'') {
          line += "'\\''";
        } else {
          line += c;
        }
      }
      line += '\'';
    } else {
      line += word;
    }
  }
  return line;
}

NodeResult<PrepareParams> parse_prepare(const MethodParams& params) {
  auto command = validated_command(params);
  if (!command) return std::unexpected(command.error());
  return PrepareParams{std::move(*command), params.trimmed_text("rawCommand"),
                       params.trimmed_text("cwd"), params.trimmed_text("agentId"),
                       params.trimmed_text("sessionKey")};
}

NodeResult<RunParams> parse_run(const MethodParams& params) {
  auto command = validated_command(params);
  if (!command) return std::unexpected(command.error());
  return RunParams{std::move(*command), params.text("cwd"), params.count("timeoutMs"),
                   params.trimmed_text("rawCommand")};
}

CommandResult run_prepare(std::shared_ptr<SystemDomain>, PrepareParams params, Invocation) {
  std::vector<std::string> argv;
  argv.push_back(params.command.program);
  argv.insert(argv.end(), params.command.args.begin(), params.command.args.end());
  const auto& raw = params.raw_command;
  nlohmann::json plan;
  plan["argv"] = argv;
  plan["cwd"] = text_or_null(params.cwd);
  plan["rawCommand"] = text_or_null(raw);
  plan["agentId"] = text_or_null(params.agent_id);
  plan["sessionKey"] = text_or_null(params.session_key);
  nlohmann::json out;
  out["cmdText"] = raw ? *raw : display_command_line(argv);
  out["plan"] = std::move(plan);
  return out;
}

Task<CommandResult> run_command(std::shared_ptr<SystemDomain> domain, RunParams params,
                                Invocation call) {
  const auto& command = params.command;
  const auto& platform = domain->platform;
  const auto timeout = params.timeout_ms ? params.timeout_ms : call.timeout_ms;
  if (!domain->approvals) co_return std::unexpected(NodeError::internal(std::string(kNoApprover)));

  // The caller's own text is shown beside the validated words, never in their place.
  auto approve =
      domain->approvals->approve_exec(command.program, command.args, std::move(params.raw_command));
  if (auto approved = co_await std::move(approve); !approved) {
    co_return std::unexpected(approved.error());
  }

  std::string located;
  if (command.program.starts_with("/")) {
    struct stat st{};
    if (::stat(command.program.c_str(), &st) != 0) {
      co_return std::unexpected(
          NodeError::command_not_found("Absolute path does not exist: " + command.program));
    }
    located = command.program;
  } else {
    auto find = platform->find_command(command.program);
    auto found = co_await std::move(find);
    if (!found) co_return std::unexpected(found.error());
    located = platform::utf8_lossy(found->string());
  }

  auto spawn = platform->spawn_command(located, command.args, params.cwd, std::nullopt, timeout);
  auto output = co_await std::move(spawn);
  if (!output) co_return std::unexpected(output.error());
  nlohmann::json result;
  result["exitCode"] = output->exit_code;
  result["success"] = output->exit_code == 0;
  result["stdout"] = output->stdout_text;
  result["stderr"] = output->stderr_text;
  result["timedOut"] = output->timed_out;
  co_return result;
}

}  // namespace pelto::node_runtime::system
