#pragma once
// The permission helper and guide are this process's own executable started again with the
// variable of their role set; whatever program embeds the library hands such a start to the
// role before anything else, since it must answer the library and exit rather than start
// itself a second time.

#include <optional>

namespace tendril::macos {

// The role's exit status when TENDRIL_PERMISSION_HELPER or TENDRIL_PERMISSION_GUIDE is set;
// none otherwise.
std::optional<int> run_permission_role();

}  // namespace tendril::macos
