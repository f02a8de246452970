#include "node_runtime/approvals/code_running.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "common/encoding/ascii.hpp"

namespace pelto::node_runtime::approvals {

namespace {

using Args = std::vector<std::string>;
using Words = std::span<const std::string_view>;

bool one_of(std::string_view word, Words words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Flags that only print a version or a usage text.
constexpr std::array<std::string_view, 8> kInformational = {"--version", "-version", "-V", "-v",
                                                            "--help",    "-help",    "-h", "-?"};

bool only_informational(const Args& args) {
  return std::all_of(args.begin(), args.end(),
                     [](const std::string& a) { return one_of(a, kInformational); });
}

// Whatever such a program is given beyond a version or usage flag is code it runs or a
// program it starts.
bool anything_but_informational(const Args& args) { return !only_informational(args); }

// The name of a long option ("--out" of "--out=x"); empty for anything else.
std::string_view long_name(std::string_view arg) {
  if (!arg.starts_with("--") || arg.size() == 2) return {};
  return arg.substr(
      2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2);
}

// Long options may be abbreviated to any unambiguous prefix, so a prefix counts as the option.
bool long_is(std::string_view arg, std::string_view option) {
  const std::string_view name = long_name(arg);
  return !name.empty() && option.starts_with(name);
}

bool single_dash(std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && arg[1] != '-'; }

struct OptionSpec {
  std::string_view short_triggers = {};  // letters whose use is the effect
  std::string_view short_values = {};    // letters that take a value (the word's rest or the next)
  Words long_triggers = {};
  Words long_values = {};  // long options whose value may be the next word
};

struct Scanned {
  bool triggered = false;
  std::vector<std::string_view> operands;
};

// Options anywhere in the arguments (as getopt permutes them), until "--".
Scanned scan(const Args& args, const OptionSpec& spec) {
  Scanned out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.starts_with("--")) {
      for (auto t : spec.long_triggers) out.triggered |= long_is(arg, t);
      const bool inline_value = arg.find('=') != std::string_view::npos;
      for (auto v : spec.long_values) {
        if (!inline_value && long_is(arg, v)) {
          ++i;
          break;
        }
      }
    } else if (options && single_dash(arg)) {
      for (std::size_t j = 1; j < arg.size(); ++j) {
        if (spec.short_triggers.find(arg[j]) != std::string_view::npos) out.triggered = true;
        if (spec.short_values.find(arg[j]) != std::string_view::npos) {
          if (j + 1 == arg.size()) ++i;
          break;
        }
      }
    } else {
      out.operands.push_back(arg);
    }
  }
  return out;
}

bool env_runs(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--" || arg == "-") continue;
    if (arg.starts_with("--")) {
      if (long_is(arg, "split-string")) return true;
      if ((long_is(arg, "unset") || long_is(arg, "chdir")) &&
          arg.find('=') == std::string_view::npos) {
        ++i;
      }
      continue;
    }
    if (single_dash(arg)) {
      for (std::size_t j = 1; j < arg.size(); ++j) {
        if (arg[j] == 'S') return true;
        if (arg[j] == 'u' || arg[j] == 'C') {
          if (j + 1 == arg.size()) ++i;
          break;
        }
      }
      continue;
    }
    // NAME=VALUE sets a variable; any other word is the command env starts.
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) return true;
  }
  return false;
}

bool find_runs(const Args& args) {
  static constexpr std::array<std::string_view, 9> kActions = {
      "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return one_of(a, kActions); });
}

bool sort_runs(const Args& args) {
  static constexpr std::array<std::string_view, 2> kLong = {"output", "compress-program"};
  return scan(args, {.short_triggers = "o", .long_triggers = kLong}).triggered;
}

bool uniq_writes(const Args& args) {
  static constexpr std::array<std::string_view, 3> kValues = {"skip-fields", "skip-chars",
                                                              "check-chars"};
  return scan(args, {.short_values = "fsw", .long_values = kValues}).operands.size() >= 2;
}

bool wget_runs(const Args& args) {
  static constexpr std::array<std::string_view, 7> kLong = {
      "execute",     "use-askpass",   "config",          "output-document",
      "output-file", "append-output", "directory-prefix"};
  return scan(args, {.short_triggers = "eOoaP", .long_triggers = kLong}).triggered;
}

bool curl_writes(const Args& args) {
  static constexpr std::array<std::string_view, 6> kLong = {
      "output", "remote-name", "remote-name-all", "dump-header", "cookie-jar", "config"};
  // The letters that take a value end a cluster: "-XPOST" names no output.
  return scan(args, {.short_triggers = "oODcK",
                     .short_values = "AbCdeEFHmPQrtTuUwxXyYz",
                     .long_triggers = kLong})
      .triggered;
}

// plutil's edits rewrite the file they are given in place; -create and -o write one anew.
bool plutil_writes(const Args& args) {
  static constexpr std::array<std::string_view, 6> kWrites = {"-replace", "-insert", "-remove",
                                                              "-convert", "-create", "-o"};
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return one_of(a, kWrites); });
}

bool tar_runs(const Args& args) {
  static constexpr std::array<std::string_view, 7> kLong = {
      "to-command",        "use-compress-program", "checkpoint-action", "info-script",
      "new-volume-script", "rsh-command",          "rmt-command"};
  // The old form's first word is a cluster of letters without the dash.
  if (!args.empty() && !args.front().starts_with('-') &&
      args.front().find_first_of("IF") != std::string::npos) {
    return true;
  }
  return scan(args, {.short_triggers = "IF", .long_triggers = kLong}).triggered;
}

bool rsync_runs(const Args& args) {
  static constexpr std::array<std::string_view, 2> kLong = {"rsh", "rsync-path"};
  return scan(args, {.short_triggers = "e", .long_triggers = kLong}).triggered;
}

bool ip_runs(const Args& args) {
  for (std::string_view arg : args) {
    // Words are matched by prefix: "ip netns e" is "ip netns exec"; -batch reads commands.
    if (!arg.empty() && std::string_view("exec").starts_with(arg)) return true;
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg.size() >= 2 && std::string_view("-batch").starts_with(arg)) return true;
  }
  return false;
}

bool wmic_runs(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return pelto::encoding::ascii_lower(a) == "call";
  });
}

// The first word that is neither an option nor the value of one of `values`, from `from`.
std::size_t first_word(const Args& args, std::size_t from, Words values) {
  std::size_t i = from;
  while (i < args.size() && args[i].starts_with('-')) {
    if (one_of(args[i], values)) ++i;
    ++i;
  }
  return i;
}

// `args[at]` is a command that only reads, or a group whose next word is one.
bool reads_only(const Args& args, std::size_t at, Words commands, Words groups, Words group_reads,
                Words values) {
  if (at >= args.size()) return true;
  if (one_of(args[at], commands)) return true;
  if (!one_of(args[at], groups)) return false;
  const std::size_t next = first_word(args, at + 1, values);
  return next < args.size() && one_of(args[next], group_reads);
}

bool docker_runs(const Args& args) {
  static constexpr std::array<std::string_view, 10> kValues = {
      "--config", "-c",          "--context",   "-H",        "--host",
      "-l",       "--log-level", "--tlscacert", "--tlscert", "--tlskey"};
  static constexpr std::array<std::string_view, 13> kReads = {
      "ps",  "images", "version", "info",   "inspect", "logs",  "stats",
      "top", "port",   "history", "search", "diff",    "events"};
  static constexpr std::array<std::string_view, 6> kGroups = {"container", "image",  "volume",
                                                              "network",   "system", "context"};
  static constexpr std::array<std::string_view, 11> kGroupReads = {
      "ls", "list", "inspect", "logs", "history", "df", "stats", "top", "port", "diff", "info"};
  for (std::size_t i = 0; i < args.size() && args[i].starts_with('-'); ++i) {
    // A daemon reached over ssh:// is reached by starting ssh.
    const std::string_view arg = args[i];
    std::string_view host;
    if (arg == "-H" || arg == "--host") {
      if (i + 1 < args.size()) host = args[i + 1];
    } else if (arg.starts_with("--host=")) {
      host = arg.substr(7);
    } else if (arg.starts_with("-H")) {
      host = arg.substr(arg.starts_with("-H=") ? 3 : 2);
    }
    if (host.starts_with("ssh://")) return true;
    if (one_of(arg, kValues)) ++i;
  }
  return !reads_only(args, first_word(args, 0, kValues), kReads, kGroups, kGroupReads, kValues);
}

bool kubectl_runs(const Args& args) {
  static constexpr std::array<std::string_view, 20> kValues = {"-n",
                                                               "--namespace",
                                                               "--context",
                                                               "--kubeconfig",
                                                               "-s",
                                                               "--server",
                                                               "--cluster",
                                                               "--user",
                                                               "--token",
                                                               "--as",
                                                               "--as-group",
                                                               "--as-uid",
                                                               "--cache-dir",
                                                               "--certificate-authority",
                                                               "--client-certificate",
                                                               "--client-key",
                                                               "--request-timeout",
                                                               "--tls-server-name",
                                                               "-v",
                                                               "--v"};
  static constexpr std::array<std::string_view, 10> kReads = {
      "get",           "describe",     "logs",         "version", "explain",
      "api-resources", "api-versions", "cluster-info", "top",     "events"};
  static constexpr std::array<std::string_view, 2> kGroups = {"auth", "config"};
  static constexpr std::array<std::string_view, 7> kGroupReads = {
      "can-i", "whoami", "view", "get-contexts", "current-context", "get-clusters", "get-users"};
  return !reads_only(args, first_word(args, 0, kValues), kReads, kGroups, kGroupReads, kValues);
}

// Git commands that do their own work; any other word is an alias or a git-<word> program.
constexpr std::array<std::string_view, 63> kGitCommands = {"add",
                                                           "am",
                                                           "annotate",
                                                           "apply",
                                                           "blame",
                                                           "branch",
                                                           "bundle",
                                                           "cat-file",
                                                           "check-attr",
                                                           "check-ignore",
                                                           "check-mailmap",
                                                           "checkout",
                                                           "cherry",
                                                           "cherry-pick",
                                                           "clean",
                                                           "clone",
                                                           "commit",
                                                           "config",
                                                           "count-objects",
                                                           "describe",
                                                           "diff",
                                                           "diff-files",
                                                           "diff-index",
                                                           "diff-tree",
                                                           "fetch",
                                                           "for-each-ref",
                                                           "format-patch",
                                                           "fsck",
                                                           "gc",
                                                           "grep",
                                                           "hash-object",
                                                           "init",
                                                           "log",
                                                           "ls-files",
                                                           "ls-remote",
                                                           "ls-tree",
                                                           "merge",
                                                           "merge-base",
                                                           "mv",
                                                           "name-rev",
                                                           "notes",
                                                           "pull",
                                                           "push",
                                                           "range-diff",
                                                           "rebase",
                                                           "reflog",
                                                           "remote",
                                                           "repack",
                                                           "replace",
                                                           "reset",
                                                           "restore",
                                                           "rev-list",
                                                           "rev-parse",
                                                           "revert",
                                                           "rm",
                                                           "shortlog",
                                                           "show",
                                                           "show-branch",
                                                           "show-ref",
                                                           "sparse-checkout",
                                                           "stash",
                                                           "status",
                                                           "switch"};
constexpr std::array<std::string_view, 6> kGitMoreCommands = {
    "tag", "verify-commit", "verify-tag", "version", "whatchanged", "worktree"};
// Merge strategies git carries itself; any other is a git-merge-<name> program.
constexpr std::array<std::string_view, 6> kGitStrategies = {"ort",     "recursive", "resolve",
                                                            "octopus", "ours",      "subtree"};

bool cluster_has(std::string_view arg, char letter) {
  return single_dash(arg) && arg.find(letter) != std::string_view::npos;
}

bool git_command_runs(std::string_view command, const Args& args, std::size_t from) {
  const auto any = [&](auto&& pred) {
    for (std::size_t i = from; i < args.size(); ++i) {
      if (pred(std::string_view(args[i]))) return true;
    }
    return false;
  };
  if (command == "config") {
    static constexpr std::array<std::string_view, 8> kReading = {
        "--get",       "--get-all",       "--get-regexp", "--get-urlmatch",
        "--get-color", "--get-colorbool", "-l",           "--list"};
    // Configuration names the programs git runs (core.fsmonitor, aliases, ...): only reading
    // it is harmless.
    const bool edit = any([](std::string_view a) { return a == "-e" || a.starts_with("--edit"); });
    const bool reading = (from < args.size() && (args[from] == "get" || args[from] == "list")) ||
                         any([](std::string_view a) { return one_of(a, kReading); });
    return edit || !reading;
  }
  if (command == "clone" || command == "init" || command == "fetch" || command == "pull" ||
      command == "ls-remote") {
    if (any([](std::string_view a) {
          return a.starts_with("--upload-pack") || a.starts_with("--template") ||
                 a.starts_with("--config") || cluster_has(a, 'u') || cluster_has(a, 'c');
        })) {
      return true;
    }
  }
  if (command == "push" && any([](std::string_view a) {
        return a.starts_with("--receive-pack") || a.starts_with("--exec");
      })) {
    return true;
  }
  if (command == "grep" && any([](std::string_view a) {
        return a.starts_with("--open-files-in-pager") || cluster_has(a, 'O');
      })) {
    return true;
  }
  if (command == "rebase" &&
      any([](std::string_view a) { return a.starts_with("--exec") || cluster_has(a, 'x'); })) {
    return true;
  }
  if (command == "merge" || command == "pull" || command == "rebase" || command == "cherry-pick" ||
      command == "revert") {
    for (std::size_t i = from; i < args.size(); ++i) {
      const std::string_view a = args[i];
      std::string_view strategy;
      if (a == "-s" || a == "--strategy") {
        strategy = i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
      } else if (a.starts_with("--strategy=")) {
        strategy = a.substr(11);
      } else if (a.starts_with("-s") && !a.starts_with("--")) {
        strategy = a.substr(2);
      } else {
        continue;
      }
      if (!one_of(strategy, kGitStrategies)) return true;
    }
  }
  return false;
}

bool git_runs(const Args& args) {
  static constexpr std::array<std::string_view, 5> kValues = {"-C", "--git-dir", "--work-tree",
                                                              "--namespace", "--super-prefix"};
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    const std::string_view arg = args[i];
    // -c and --config-env set configuration, which names programs git then runs.
    if (arg.starts_with("-c") || arg.starts_with("--config-env") ||
        arg.starts_with("--exec-path=")) {
      return true;
    }
    if (one_of(arg, kValues)) ++i;
  }
  if (i >= args.size()) return false;
  const std::string_view command = args[i];
  if (!one_of(command, kGitCommands) && !one_of(command, kGitMoreCommands)) return true;
  return git_command_runs(command, args, i + 1);
}

using Check = bool (*)(const Args&);

struct Row {
  std::string_view names;  // separated by spaces
  Check runs;
  std::string_view reason;
};

// One row per kind of program; the reason is what the log says when a command is asked about.
constexpr std::array<Row, 21> kRows = {{
    {"env", env_runs, "env starts the command it is given"},
    {"xargs nice nohup timeout time watch sudo doas su strace ltrace gdb lldb chroot flock setsid "
     "stdbuf ionice taskset unbuffer caffeinate parallel script exec command open",
     anything_but_informational, "starts the program named in its arguments"},
    {"python pypy ruby perl php lua luajit node nodejs deno bun tclsh wish rscript julia groovy "
     "scala kotlin jshell java swift pwsh powershell osascript",
     anything_but_informational, "runs the code or the script it is given"},
    {"sh bash zsh dash ksh mksh fish csh tcsh", anything_but_informational,
     "a shell runs the commands it is given"},
    {"vi vim nvim ex emacs", anything_but_informational,
     "an editor runs the commands it is given (-c, +command)"},
    {"awk gawk mawk nawk sed gsed", anything_but_informational,
     "runs the program it is given, which can start commands and write files"},
    {"npm npx pnpm pnpx yarn bunx pip pipx uv uvx gem bundle bundler cargo rustup go mvn mvnw "
     "gradle gradlew make gmake cmake ninja rake rails composer brew dotnet rustc javac",
     anything_but_informational, "builds, installs or runs packages, which runs their code"},
    {"ssh", anything_but_informational,
     "runs commands on another computer, and its options can start local programs"},
    {"find", find_runs, "-exec, -ok and -delete run commands or delete files, -fprint writes them"},
    {"git", git_runs,
     "-c, aliases, git-<name> programs and options such as --upload-pack or rebase --exec run "
     "programs"},
    {"sort", sort_runs, "-o writes a file and --compress-program starts a program"},
    {"uniq", uniq_writes, "a second file name is the file it writes"},
    {"wget", wget_runs,
     "-e, --config and --use-askpass run commands or start programs; -O, -o, -a and -P write "
     "files"},
    {"curl", curl_writes, "-o, -O, -D and -c write files, and --config reads options from one"},
    {"plutil", plutil_writes, "-replace, -insert, -remove, -convert, -create and -o write files"},
    {"tar", tar_runs, "--to-command, -I, -F and --checkpoint-action start programs"},
    {"rsync", rsync_runs, "-e and --rsync-path start programs"},
    {"docker podman", docker_runs,
     "starts containers or programs; only listing and inspecting is "
     "harmless"},
    {"kubectl", kubectl_runs,
     "runs commands in the cluster or starts plugins; only reading is harmless"},
    {"ip", ip_runs, "ip netns exec and -batch start programs"},
    {"wmic", wmic_runs, "wmic process call create starts a program"},
}};

std::string_view strip_version(std::string_view name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) ||
                           name.back() == '.' || name.back() == '-')) {
    name.remove_suffix(1);
  }
  return name;
}

const Row* row_for(std::string_view name) {
  for (const Row& row : kRows) {
    std::string_view names = row.names;
    while (!names.empty()) {
      const auto space = names.find(' ');
      if (names.substr(0, space) == name) return &row;
      if (space == std::string_view::npos) break;
      names.remove_prefix(space + 1);
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> runs_other_code(std::string_view program,
                                                const std::vector<std::string>& args) {
  const auto slash = program.rfind('/');
  std::string name = pelto::encoding::ascii_lower(
      slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  const Row* row = row_for(name);
  if (row == nullptr) row = row_for(strip_version(name));
  if (row == nullptr || !row->runs(args)) return std::nullopt;
  return row->reason;
}

}  // namespace pelto::node_runtime::approvals
