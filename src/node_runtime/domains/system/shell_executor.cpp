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

const nlohmann::json* param(const nlohmann::json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

NodeResult<approvals::ValidatedCommand> validated(const nlohmann::json& params) {
  const auto* command = param(params, "command");
  if (!command) {
    return std::unexpected(NodeError::validation_failed("Missing 'command' parameter"));
  }
  return approvals::validate_command(*command);
}

std::optional<std::uint64_t> timeout_param(const nlohmann::json& params) {
  const auto* t = param(params, "timeoutMs");
  if (!t) return std::nullopt;
  if (t->is_number_unsigned()) return t->get<std::uint64_t>();
  if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(t->get<std::int64_t>());
  }
  return std::nullopt;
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

std::optional<std::string> trimmed_text_param(const nlohmann::json& params, const char* name) {
  const auto* p = param(params, name);
  if (!p || !p->is_string()) return std::nullopt;
  std::string t(pelto::encoding::trim_unicode_white_space(p->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

CommandResult run_prepare(const nlohmann::json& params) {
  auto command = validated(params);
  if (!command) return std::unexpected(command.error());
  std::vector<std::string> argv;
  argv.push_back(command->program);
  argv.insert(argv.end(), command->args.begin(), command->args.end());
  const auto raw = trimmed_text_param(params, "rawCommand");
  nlohmann::json plan;
  plan["argv"] = argv;
  plan["cwd"] = text_or_null(trimmed_text_param(params, "cwd"));
  plan["rawCommand"] = text_or_null(raw);
  plan["agentId"] = text_or_null(trimmed_text_param(params, "agentId"));
  plan["sessionKey"] = text_or_null(trimmed_text_param(params, "sessionKey"));
  nlohmann::json out;
  out["cmdText"] = raw ? *raw : display_command_line(argv);
  out["plan"] = std::move(plan);
  return out;
}

Task<CommandResult> run_command(std::shared_ptr<platform::NodePlatform> platform,
                                std::shared_ptr<ApprovalService> approvals, nlohmann::json params,
                                std::optional<std::uint64_t> request_timeout_ms) {
  auto command = validated(params);
  if (!command) co_return std::unexpected(command.error());
  std::optional<std::string> cwd;
  if (const auto* c = param(params, "cwd"); c && c->is_string()) cwd = c->get<std::string>();
  auto timeout = timeout_param(params);
  if (!timeout) timeout = request_timeout_ms;

  // The caller's own text is shown beside the validated words, never in their place.
  auto approve = approvals->approve_exec(command->program, command->args,
                                         trimmed_text_param(params, "rawCommand"));
  if (auto approved = co_await std::move(approve); !approved) {
    co_return std::unexpected(approved.error());
  }

  std::string located;
  if (command->program.starts_with("/")) {
    struct stat st{};
    if (::stat(command->program.c_str(), &st) != 0) {
      co_return std::unexpected(
          NodeError::command_not_found("Absolute path does not exist: " + command->program));
    }
    located = command->program;
  } else {
    auto find = platform->find_command(command->program);
    auto found = co_await std::move(find);
    if (!found) co_return std::unexpected(found.error());
    located = platform::utf8_lossy(found->string());
  }

  auto spawn = platform->spawn_command(located, command->args, cwd, std::nullopt, timeout);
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
