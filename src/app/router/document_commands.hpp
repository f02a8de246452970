#pragma once
// The pages' document saves: the save dialog, atomic writes to a picked target, publishing a
// staged document and moving a finished temporary file into place.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/router/command_table.hpp"
#include "platform/framework/result.hpp"

namespace pelto::app::router {

// A place the user chose to save to, held by the window's pages by resource id.
struct SaveTarget {
  explicit SaveTarget(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::mutex mu;  // serialises the writes to this target
};

// The absolute path and its new resource id in the window's resource table.
struct PickedDocument {
  std::string path;
  std::uint32_t rid = 0;
};
framework::Result<PickedDocument> register_picked_document(framework::App& app,
                                                           const std::string& window,
                                                           const std::string& path);

// The decimal resource id of a request header, or "Invalid file resource ID".
framework::Result<std::uint32_t> read_resource_id_header(const framework::Headers& headers,
                                                         std::string_view name);
// Raw bytes, or a JSON array of numbers 0 to 255; else "Expected binary file contents".
framework::Result<std::string> read_binary_body(const framework::InvokeBody& body);

// Test hook: when it answers a text, the in-place overwrite of a download fails with it.
extern std::function<std::optional<std::string>()> g_overwrite_failure_for_tests;

}  // namespace pelto::app::router
