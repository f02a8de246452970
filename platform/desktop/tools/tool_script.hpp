#pragma once
// A stand-in's scripted run (scene.hpp's ToolScript): its outputs written, then its exit status
// answered, or a wait until the tool is killed.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/desktop/scene/scene.hpp"

namespace pelto::desktop::tools {

// The status to exit with when the scene scripts this run; none when the tool does its work.
inline std::optional<int> run_script(const Scene& scene, const char* tool, int argc, char** argv) {
  const ToolScript* script = scene.script_for(tool, argc > 1 ? argv[1] : "");
  if (!script) return std::nullopt;
  std::fwrite(script->stdout_text.data(), 1, script->stdout_text.size(), stdout);
  std::fwrite(script->stderr_text.data(), 1, script->stderr_text.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  while (script->hang) ::pause();
  return script->exit_status;
}

}  // namespace pelto::desktop::tools
