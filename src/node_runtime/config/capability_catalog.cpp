#include "node_runtime/config/capability_catalog.hpp"

#include <nlohmann/json.hpp>

namespace pelto::node_runtime {

namespace {

struct CommandRow {
  const char* name;
  bool requires_foreground;
  bool requires_approval;
  const char* description;
};

struct DomainRow {
  const char* name;
  const char* description;
  std::vector<CommandRow> commands;  // empty: the descriptor carries no commands key
};

// Both are read by agents on the gateway, so the schemas follow what each
// domain actually reads and answers.
const std::vector<CommandRow>& clipboard_commands() {
  static const std::vector<CommandRow> rows = {
      {"clipboard.read", false, false,
       R"d(Read text from clipboard. invokeParamsJson: {} → {"text":string})d"},
      {"clipboard.write", false, false,
       R"d(Write text to clipboard. invokeParamsJson: {"text":string} → {"written":bool})d"},
  };
  return rows;
}

const std::vector<CommandRow>& canvas_commands() {
  static const std::vector<CommandRow> rows = {
      {"canvas.present", false, false,
       R"d(Show the canvas window. If it doesn't exist, create one. invokeParamsJson: {"url":string?,"placement":{"width":number?,"height":number?,"x":number?,"y":number?}?})d"},
      {"canvas.hide", false, false, R"d(Hide the canvas window. invokeParamsJson: {})d"},
      {"canvas.navigate", false, false,
       R"d(Navigate the canvas window to a URL. invokeParamsJson: {"url":string} → {"ok":bool,"url":string})d"},
      {"canvas.eval", false, true,
       R"d(Execute JavaScript in the canvas webview and return the result. invokeParamsJson: {"javaScript":string} → {"ok":bool,"payload":{"result":string}})d"},
      {"canvas.snapshot", false, false,
       R"d(Capture the canvas content as a base64-encoded image. invokeParamsJson: {"format":"png"|"jpeg"?,"quality":number?,"maxWidth":number?} → {"format":string,"base64":string})d"},
  };
  return rows;
}

const std::vector<CommandRow>& filesystem_commands() {
  static const std::vector<CommandRow> rows = {
      {"fs.read", false, false,
       R"d(Read file content as text under the active desktop workspace root. invokeParamsJson: {"path":string,"encoding":"utf8"|"base64"?,"maxBytes":number?,"offset":number?,"length":number?} → {"path":string,"size":number,"offset":number,"bytesRead":number,"encoding":string,"content":string})d"},
      {"fs.write", false, true,
       R"d(Write text or base64 bytes to a file (limited to ~/Desktop, ~/Documents, ~/Downloads). Text: {"path":string,"content":string}. Binary: {"path":string,"contentBase64":string} or {"path":string,"content":string,"encoding":"base64"})d"},
      {"fs.list", false, false,
       R"d(List directory contents under the active desktop workspace root. invokeParamsJson: {"path":string,"recursive":bool?,"maxDepth":number?,"pattern":string?,"includeSize":bool?,"excludeDirs":[string]?} → {"path":string,"entries":[{"name":string,"path":string,"isDir":bool,"isFile":bool,"size":number}],"truncated":bool,"walked":number})d"},
      {"fs.stat", false, false,
       R"d(Get file/dir metadata under the active desktop workspace root. invokeParamsJson: {"path":string} → {"path":string,"exists":bool,"isFile":bool,"isDir":bool,"isSymlink":bool,"size":number,"modifiedMs":number?,"createdMs":number?,"readonly":bool})d"},
      {"fs.tree", false, false,
       R"d(Get directory tree structure under the active desktop workspace root. invokeParamsJson: {"path":string,"maxDepth":number?,"excludeDirs":[string]?} → {"path":string,"tree":string})d"},
      {"fs.search", false, false,
       R"d(Search for files by name pattern under the active desktop workspace root. invokeParamsJson: {"path":string,"pattern":string,"maxResults":number?,"maxDepth":number?,"excludeDirs":[string]?} → {"pattern":string,"results":[{"name":string,"path":string,"isDir":bool}],"truncated":bool,"walked":number})d"},
      {"fs.delete", false, true,
       R"d(Delete a file or directory. invokeParamsJson: {"path":string} → {"deleted":bool,"path":string})d"},
      {"fs.move", false, true,
       R"d(Move/rename a file or directory. invokeParamsJson: {"from":string,"to":string} → {"moved":bool,"from":string,"to":string})d"},
      {"fs.copy", false, false,
       R"d(Copy a file or directory. invokeParamsJson: {"from":string,"to":string} → {"copied":bool,"from":string,"to":string})d"},
      {"fs.mkdir", false, false,
       R"d(Create a directory. invokeParamsJson: {"path":string,"recursive":bool?} → {"created":bool,"path":string})d"},
  };
  return rows;
}

const std::vector<CommandRow>& sysinfo_commands() {
  static const std::vector<CommandRow> rows = {
      {"device.sysinfo", false, false,
       R"d(Get comprehensive system info. invokeParamsJson: {} → {"os":{"name":string,"version":string,"kernel":string,"hostname":string},"cpu":{"count":number,"globalUsagePercent":number},"memory":object,"disks":[object],"network":[object]})d"},
      {"device.cpu", false, false,
       R"d(Get CPU info and usage. invokeParamsJson: {} → {"count":number,"globalUsagePercent":number,"cpus":[{"index":number,"name":string,"brand":string,"frequencyMhz":number,"usagePercent":number}]})d"},
      {"device.memory", false, false,
       R"d(Get memory usage. invokeParamsJson: {} → {"totalBytes":number,"usedBytes":number,"availableBytes":number,"usagePercent":number,"swapTotalBytes":number,"swapUsedBytes":number,"swapAvailableBytes":number})d"},
      {"device.disks", false, false,
       R"d(List disk partitions. invokeParamsJson: {} → {"disks":[{"name":string,"mountPoint":string,"fileSystem":string,"totalBytes":number,"usedBytes":number,"availableBytes":number,"usagePercent":number,"isRemovable":bool}]})d"},
      {"device.network", false, false,
       R"d(List network interfaces. invokeParamsJson: {} → {"interfaces":[{"name":string,"receivedBytes":number,"transmittedBytes":number,"packetsReceived":number,"packetsTransmitted":number,"errorsReceived":number,"errorsTransmitted":number}]})d"},
  };
  return rows;
}

const std::vector<CommandRow>& process_commands() {
  static const std::vector<CommandRow> rows = {
      {"process.list", false, false,
       R"d(List running processes. invokeParamsJson: {"sortBy":"cpu"|"mem"|"pid"|"name"?,"limit":number?} → {"processes":[{"pid":number,"name":string,"cpuPercent":number?,"memoryBytes":number,"status":string,"cmd":[string],"startTimeSecs":number}],"returned":number,"sortBy":string,"total":number})d"},
      {"process.info", false, false,
       R"d(Get info about a specific process. invokeParamsJson: {"pid":number} → {"pid":number,"name":string,"exe":string?,"cwd":string?,"parentPid":number?,"userId":string?,"memoryBytes":number,"virtualMemoryBytes":number,"runTimeSecs":number})d"},
      {"process.kill", false, true,
       R"d(Terminate a process by PID. invokeParamsJson: {"pid":number,"signal":"term"|"kill"?} → {"killed":bool,"name":string,"pid":number,"signal":string})d"},
  };
  return rows;
}

const std::vector<CommandRow>& cu_commands() {
  static const std::
      vector<CommandRow>
          rows =
              {
                  {"cu_observe", false, false,
                   R"d(Capture a trusted desktop observation. invokeParamsJson: {"app":string?,"bundleId":string?,"pid":number?,"windowTitle":string?,"target":string?,"maxDepth":number?,"maxElements":number?,"includeOcr":bool?} -> {"observationId":string,"screenshot":{"base64":string,"mimeType":string,"width":number,"height":number},"elements":[object],"confidence":number})d"},
                  {"cu_find", false, false,
                   R"d(Ground a target to candidate UI elements. invokeParamsJson: {"query":string?,"role":string?,"value":string?,"elementId":string?,"observationId":string?,"pid":number?,"maxResults":number?} -> {"candidates":[{"elementId":string,"role":string?,"name":string?,"bounds":object?,"confidence":number}]})d"},
                  {"cu_act", true, true,
                   R"d(Execute a grounded action. invokeParamsJson: {"act":"click"|"type"|"set_value"|"focus"|"hotkey"|"key"|"scroll"|"drag"|"launch_app", "observationId":string?, "elementId":string?, "element":object?, "coordinates":{"screen":{"x":number,"y":number,"endX":number?,"endY":number?}}?, "text":string?, "keys":[string]?} -> {"success":bool,"path":"semantic"|"coordinate-fallback"|"failed"})d"},
                  {"cu_verify", false, false,
                   R"d(Verify the previous action or a requested condition. invokeParamsJson: {"expectation":string?,"query":string?,"previousResult":{"success":bool}?,"previousObservationHash":string?,"timeoutMs":number?} -> {"verified":bool,"expectation":string,"evidence":object?})d"},
                  {"cu_wait", false, false,
                   R"d(Wait for elapsed time or for a UI/text condition. invokeParamsJson: {"timeoutMs":number?,"mode":"idle"|"stable"|"settle"?,"query":string?,"role":string?,"stableForMs":number?,"target":string?} -> {"success":bool,"status":string,"waitedMs":number})d"},
                  {"cu_launch_app", false, true,
                   R"d(Launch a native desktop app by bundleId (macOS), display name, or executablePath (Windows full .exe path). invokeParamsJson: {"app":string?,"bundleId":string?,"executablePath":string?,"wait_ms":number?,"activate":bool?} -> {"success":bool,"app":string?,"pid":number?})d"},
                  {"cu_wait_for_app", false, false, R"d(Block until a target app becomes the frontmost application or timeoutMs elapses. invokeParamsJson: {"app":string?,"bundleId":string?,"executablePath":string?,"timeoutMs":number?,"requireFrontmost":bool?} -> {"success":bool,"status":string,"hint":string?})d"},
                  {"cu_wait_for_window", false, false,
                   R"d(Block until a window matching windowTitle is visible or timeoutMs elapses. invokeParamsJson: {"windowTitle":string?,"windowId":string?,"app":string?,"bundleId":string?,"executablePath":string?,"timeoutMs":number?} -> {"success":bool,"status":string,"hint":string?})d"},
                  {"cu_frontmost", false, false,
                   R"d(Return the currently frontmost application as {"app":string,"bundleId":string?,"pid":number?} for dispatcher app-detection. invokeParamsJson: {})d"},
              };
  return rows;
}

const std::vector<CommandRow>& browser_commands() {
  static const std::vector<CommandRow> rows = {
      {"browser.runtime", false, false,
       R"d(One browser tool call (browser.runtime protocol envelope) forwarded to the extension. invokeParamsJson: {"op":string,"requestId":string?,"browserId":string?,"key":string?,...} → object)d"},
  };
  return rows;
}

const std::vector<CommandRow>& screen_commands() {
  static const std::vector<CommandRow> rows = {
      {"screen.screenshot", false, false,
       R"d(Capture a screenshot. invokeParamsJson: {"target":string?} target: "fullscreen" or window name → {"screenshot":{"base64":string,"format":"png"}})d"},
      {"screen.record", false, true,
       R"d(Record the screen for a specified duration. invokeParamsJson: {"durationMs":number?,"fps":number?,"includeAudio":bool?,"format":string?,"screenIndex":number?} → {"base64":string,"format":string,"durationMs":number,"fps":number,"hasAudio":bool})d"},
  };
  return rows;
}

bool location_on(const NodeSettings& settings) { return settings.location_mode != "off"; }

std::vector<DomainRow> domain_rows(const NodeSettings& settings) {
  std::vector<DomainRow> rows = {
      {"clipboard", "System clipboard read/write", clipboard_commands()},
      {"canvas", "Embedded canvas WebView window for rendering dynamic UI content",
       canvas_commands()},
      {"filesystem", "Local filesystem operations (read, write, list, search, etc.)",
       filesystem_commands()},
      {"sysinfo", "System information (CPU, memory, disks, network)", sysinfo_commands()},
      {"process", "Process management (list, info, kill)", process_commands()},
      {"cu",
       "Accuracy-first native desktop automation via observe, find, act, verify, and wait. Prefer "
       "AX/UIA "
       "semantic actions, use observation-bound coordinates only as fallback, and report "
       "verification status "
       "after mutations.",
       cu_commands()},
      {"browser",
       "The user's own Chrome/Edge through the PeLto browser extension. Used by the browser_* "
       "tools; not meant "
       "to be invoked directly.",
       browser_commands()},
  };
  if (settings.screen_enabled)
    rows.push_back({"screen", "Screen capture and recording", screen_commands()});
  if (settings.camera_enabled)
    rows.push_back({"camera", "Camera capture (snap photo, record clip)", {}});
  if (location_on(settings)) rows.push_back({"location", "Device location services", {}});
  return rows;
}

}  // namespace

std::vector<std::string> advertised_caps(const NodeSettings& settings) {
  std::vector<std::string> caps = {"canvas",  "filesystem", "clipboard", "sysinfo",
                                   "process", "cu",         "browser"};
  if (settings.screen_enabled) caps.emplace_back("screen");
  if (settings.camera_enabled) caps.emplace_back("camera");
  if (location_on(settings)) caps.emplace_back("location");
  return caps;
}

std::vector<std::string> registration_commands(const NodeSettings& settings) {
  std::vector<std::string> commands = {
      "canvas.present",
      "canvas.hide",
      "canvas.navigate",
      "canvas.eval",
      "canvas.snapshot",
      "system.notify",
      "system.which",
      "system.run.prepare",
      "system.run",
      "system.env",
      "pelto.transfer.prepareReceive",
      "pelto.transfer.writeChunk",
      "pelto.transfer.status",
      "pelto.transfer.commit",
      "pelto.transfer.abort",
      "pelto.transfer.p2p.negotiate",
      "pelto.transfer.p2p.sendChunk",
      "pelto.transfer.p2p.close",
      "pelto.transfer.source.stat",
      "pelto.transfer.source.readChunk",
      "workspace.prepare",
      "workspace.execute",
      "workspace.release",
      "workspace.validate",
      "fs.read",
      "fs.write",
      "fs.list",
      "fs.stat",
      "fs.tree",
      "fs.search",
      "fs.move",
      "fs.copy",
      "fs.delete",
      "fs.mkdir",
      "clipboard.read",
      "clipboard.write",
      "clipboard.readImage",
      "clipboard.hasImage",
      "device.sysinfo",
      "device.cpu",
      "device.memory",
      "device.disks",
      "device.network",
      "process.list",
      "process.info",
      "process.kill",
      "cu_observe",
      "cu_find",
      "cu_act",
      "cu_verify",
      "cu_wait",
      "cu_launch_app",
      "cu_wait_for_app",
      "cu_wait_for_window",
      "cu_frontmost",
      "browser.runtime",
  };
  if (settings.screen_enabled) {
    for (const char* c : {"screen.record", "screen.screenshot", "screen.checkDeps"})
      commands.emplace_back(c);
  }
  if (settings.camera_enabled) {
    for (const char* c : {"camera.list", "camera.snap", "camera.clip"}) commands.emplace_back(c);
  }
  if (location_on(settings)) commands.emplace_back("location.get");
  return commands;
}

std::vector<CapabilityDescriptor> capability_catalog(const NodeSettings& settings) {
  std::vector<CapabilityDescriptor> catalog;
  for (const auto& row : domain_rows(settings)) {
    CapabilityDescriptor d;
    d.name = row.name;
    d.description = row.description;
    d.available = true;
    if (!row.commands.empty()) {
      std::vector<CapabilityCommand> commands;
      commands.reserve(row.commands.size());
      for (const auto& c : row.commands) {
        CapabilityCommand command;
        command.name = c.name;
        command.description = c.description;
        if (c.requires_foreground) command.requires_foreground = true;
        if (c.requires_approval) command.requires_approval = true;
        command.platforms = std::vector<std::string>{"macos", "windows"};
        commands.push_back(std::move(command));
      }
      d.commands = std::move(commands);
    }
    catalog.push_back(std::move(d));
  }
  return catalog;
}

nlohmann::ordered_json to_json(const CapabilityCommand& command) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = command.name;
  if (command.description) j["description"] = *command.description;
  if (command.requires_foreground) j["requiresForeground"] = *command.requires_foreground;
  if (command.requires_approval) j["requiresApproval"] = *command.requires_approval;
  if (command.platforms) j["platforms"] = *command.platforms;
  return j;
}

nlohmann::ordered_json to_json(const CapabilityDescriptor& descriptor) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = descriptor.name;
  if (descriptor.description) j["description"] = *descriptor.description;
  j["available"] = descriptor.available;
  if (descriptor.reason) j["reason"] = *descriptor.reason;
  if (descriptor.alternative) j["alternative"] = *descriptor.alternative;
  if (descriptor.commands) {
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& c : *descriptor.commands) commands.push_back(to_json(c));
    j["commands"] = std::move(commands);
  }
  return j;
}

nlohmann::ordered_json to_json(const std::vector<CapabilityDescriptor>& catalog) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& d : catalog) j.push_back(to_json(d));
  return j;
}

}  // namespace pelto::node_runtime
