#pragma once
// Commands that start another program or run code they are given: env with a command,
// interpreters with -c, -e or a script, find with -exec or -delete, git with -c or an
// alias, xargs, awk programs and the like, and downloaders and editors writing the files they
// are named (curl -o, wget -O, plutil -replace). An allow-list entry that names such a program
// by name admits its harmless uses; these uses are asked about, so an entry like "env" or
// "git *" never runs whatever it is handed without the user seeing it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::node_runtime::approvals {

// Why the command starts another program or runs code given to it, or nothing when it
// does neither. The program is known by its base name (ASCII case-insensitive, a ".exe"
// suffix and a version suffix such as "3.11" removed).
std::optional<std::string_view> runs_other_code(std::string_view program,
                                                const std::vector<std::string>& args);

}  // namespace pelto::node_runtime::approvals
