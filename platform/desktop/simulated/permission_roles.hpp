#pragma once
// Stand-ins for the automation library's command-line executable in its two permission roles,
// which the library starts from this process's own executable: the helper, which prompts for
// one permission through the permissions face and answers one JSON reply on standard output,
// and the guide, which shows the user what to grant while it holds the lock it inherited. Both
// keep a record in the permission store's folder, for tests to read: the helper appends its
// protocol variables to "permission-helper.log" (one JSON object a line), the guide writes its
// variables, its pid and whether it holds the lock to "permission-guide.json" and leaves once
// "permission-guide.leave" appears there (or the folder goes).

namespace pelto::desktop {

inline constexpr const char* kPermissionHelperLog = "permission-helper.log";
inline constexpr const char* kPermissionGuideRecord = "permission-guide.json";
inline constexpr const char* kPermissionGuideLeave = "permission-guide.leave";

// The helper's exit status when it refuses a request, with the reason on standard error.
inline constexpr int kPermissionHelperRefused = 3;

// The process's exit status.
int permission_helper_role();
int permission_guide_role();

}  // namespace pelto::desktop
