#include "app/router/document_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "app/documents.hpp"
#include "app/durable_write.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace fs = std::filesystem;
using Answer = fw::Result<fw::Json>;

constexpr std::string_view kInvalidTarget = "Invalid document save target";
constexpr std::string_view kInvalidStaged = "Invalid staged document path";

std::shared_ptr<fw::Window> caller(CommandCall& call) { return call.app.window(call.window_label); }

std::expected<std::shared_ptr<SaveTarget>, std::string> find_save_target(CommandCall& call,
                                                                         std::uint64_t rid) {
  auto window = caller(call);
  if (!window || rid > UINT32_MAX) return std::unexpected(std::string(kInvalidTarget));
  auto target = window->resources().get<SaveTarget>(static_cast<std::uint32_t>(rid));
  if (!target) return std::unexpected(std::string(kInvalidTarget));
  return target;
}

// Shows a dialog on the main thread and waits for its answer; a loop that ends first closes it.
fw::DialogAnswer on_main(fw::App& app, std::function<fw::DialogAnswer(fw::Dialogs&)> show) {
  if (app.on_main_thread()) return show(app.dialogs());
  auto answer = std::make_shared<std::promise<fw::DialogAnswer>>();
  auto future = answer->get_future();
  if (!app.run_on_main([&app, answer, show] { answer->set_value(show(app.dialogs())); })) {
    return {};
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return {};
  }
}

std::expected<std::vector<fw::DialogFilter>, std::string> read_filters(CommandCall& call) {
  std::vector<fw::DialogFilter> filters;
  const auto* list = call.args.find("filters");
  for (const auto& item : list->items) {
    fw::DialogFilter filter;
    const auto* name =
        item.is_array() ? (item.items.size() > 0 ? &item.items[0] : nullptr) : item.find("name");
    const auto* exts = item.is_array() ? (item.items.size() > 1 ? &item.items[1] : nullptr)
                                       : item.find("extensions");
    auto bad = [&](std::string_view detail) {
      return std::unexpected(argument_error(call.command, "filters", detail));
    };
    if (!name) return bad("missing field `name`");
    if (!exts) return bad("missing field `extensions`");
    auto n = pelto::json::read_string(*name);
    if (!n) return bad(n.error().message);
    filter.name = std::move(*n);
    auto e = pelto::json::read_array(*exts, pelto::json::read_string);
    if (!e) return bad(e.error().message);
    filter.extensions = std::move(*e);
    filters.push_back(std::move(filter));
  }
  return filters;
}

Answer picked_json(const std::expected<PickedDocument, std::string>& picked) {
  if (!picked) return std::unexpected(picked.error());
  return fw::Json{{"path", picked->path}, {"rid", picked->rid}};
}

Answer pick_document_save_target(CommandCall& call) {
  auto filters = read_filters(call);
  if (!filters) return std::unexpected(filters.error());
  fw::SaveDialog dialog{.parent = call.window_label, .filters = std::move(*filters)};
  dialog.title = call.args.optional_text("title");
  if (auto proposed = call.args.optional_text("defaultPath")) {
    const fs::path p(*proposed);
    dialog.file_name = pelto::encoding::utf8_lossy(p.filename().string());
    if (!p.parent_path().empty()) dialog.start_folder = p.parent_path().string();
  }
  auto answer = on_main(call.app, [dialog](fw::Dialogs& d) { return d.show_save(dialog); });
  switch (answer.kind) {
    case fw::DialogAnswer::Kind::Picked:
      break;
    case fw::DialogAnswer::Kind::Closed:
      return std::unexpected(std::string("channel closed"));
    default:
      return fw::Json(nullptr);
  }
  std::string path = std::move(answer.value);
  if (pelto::encoding::ascii_lower(std::string_view(path).substr(0, 5)) == "file:") {
    auto decoded = file_url_to_path(path);
    if (!decoded) return std::unexpected(std::string("URL is not a valid path"));
    path = std::move(*decoded);
  }
  return picked_json(register_picked_document(call.app, call.window_label, path));
}

std::string errno_text(int err) { return std::strerror(err); }

Answer write_document_atomically(CommandCall& call) {
  auto rid = read_resource_id_header(call.headers, "X-Document-Save-Target");
  if (!rid) return std::unexpected(rid.error());
  auto target = find_save_target(call, *rid);
  if (!target) return std::unexpected(target.error());
  auto bytes = read_binary_body(call.body);
  if (!bytes) return std::unexpected(bytes.error());
  std::lock_guard lock((*target)->mu);
  if (auto r = save_document((*target)->path, *bytes); !r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

// The canonical form of `path` when it lies inside one of `folders` (component by component) and
// is a regular file.
std::expected<fs::path, std::string> staged_file(const std::string& path,
                                                 std::initializer_list<fs::path> folders) {
  std::error_code ec;
  const auto resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& folder : folders) {
    const auto root = fs::canonical(folder, ec);
    if (ec) continue;
    auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (r != root.end() || p == resolved.end()) continue;
    if (!fs::is_regular_file(resolved, ec)) break;
    return resolved;
  }
  return std::unexpected(std::string(kInvalidStaged));
}

Answer publish_staged_document(CommandCall& call) {
  auto target = find_save_target(call, call.args.integer("rid"));
  if (!target) return std::unexpected(target.error());
  const auto office = call.services.data_dir / "office-tmp";
  std::error_code ec;
  (void)fs::canonical(office, ec);
  if (ec) return std::unexpected(ec.message());
  auto staged = staged_file(call.args.text("temporary"), {office});
  if (!staged) return std::unexpected(staged.error());
  pelto::files::UniqueFd source(::open(staged->c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return std::unexpected(errno_text(errno));
  std::lock_guard lock((*target)->mu);
  auto save = begin_document_save((*target)->path);
  if (!save) return std::unexpected(save.error());
  if (const int err = copy_file_contents(source.get(), save->staged.fd()); err != 0) {
    return std::unexpected("Unable to write " + save->path.string() + ": " + errno_text(err));
  }
  if (auto r = replace_target(save->staged, save->path); !r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

// Only a file the application staged may be moved, and only onto a target the user picked in
// this window; the target keeps its owner, mode and access-control list as a save does.
Answer promote_file_atomically(CommandCall& call) {
  const auto& data = call.services.data_dir;
  auto temporary = staged_file(call.args.text("temporary"),
                               {data / "office-tmp", data / "attachment-downloads"});
  if (!temporary) return std::unexpected(std::string(kInvalidStaged));
  const fs::path path = call.args.text("path");
  auto window = caller(call);
  std::shared_ptr<SaveTarget> target;
  if (window) {
    for (auto& t : window->resources().all<SaveTarget>()) {
      if (fs::path(t->path) == path) target = t;
    }
  }
  if (!target) return std::unexpected(std::string(kInvalidTarget));
  std::lock_guard lock(target->mu);
  pelto::files::UniqueFd fd(::open(temporary->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return std::unexpected("Unable to flush " + temporary->string() + ": " + errno_text(errno));
  }
  if (auto r = flush_file(fd.get(), *temporary); !r) return std::unexpected(r.error());
  fs::path resolved = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    resolved = fs::canonical(path, ec);
    if (ec) return std::unexpected("Unable to resolve " + path.string() + ": " + ec.message());
  }
  auto original = open_regular_target(resolved);
  if (!original)
    return std::unexpected("Unable to inspect " + resolved.string() + ": " + original.error());
  const bool existed = original->has_value();
  StagedReplacement staged(*temporary, std::move(fd), std::move(*original));
  if (existed) {
    if (auto r = preserve_permissions(staged.original()->fd.get(), staged.fd()); !r) {
      return std::unexpected("Unable to preserve permissions for " + resolved.string() + ": " +
                             r.error());
    }
  }
  if (auto r = replace_target(staged, resolved); !r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

}  // namespace

std::expected<PickedDocument, std::string> register_picked_document(fw::App& app,
                                                                    const std::string& label,
                                                                    const std::string& path) {
  if (!path.starts_with('/'))
    return std::unexpected(std::string("Expected an absolute document path"));
  if (!pelto::encoding::is_valid_utf8(path))
    return std::unexpected(std::string("The save path must be valid UTF-8"));
  auto window = app.window(label);
  if (!window) return std::unexpected("no window with label " + label);
  if (auto r = app.fs_scope().allow_file(path); !r) return std::unexpected(r.error());
  if (auto recent = app.try_state<RecentDocumentPaths>()) recent->record(label, path);
  const auto rid = window->resources().add(std::make_shared<SaveTarget>(path));
  return PickedDocument{path, rid};
}

std::expected<std::uint32_t, std::string> read_resource_id_header(const fw::Headers& headers,
                                                                  std::string_view name) {
  const std::string invalid = "Invalid file resource ID";
  const std::string* value = nullptr;
  for (const auto& [key, v] : headers) {
    if (pelto::encoding::ascii_lower(key) == pelto::encoding::ascii_lower(name)) value = &v;
  }
  if (!value) return std::unexpected(invalid);
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return std::unexpected(invalid);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(invalid);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::unexpected(invalid);
  return static_cast<std::uint32_t>(n);
}

std::expected<std::string, std::string> read_binary_body(const fw::InvokeBody& body) {
  if (const auto* raw = std::get_if<std::string>(&body)) return *raw;
  const auto& value = std::get<pelto::json::Value>(body);
  const std::string invalid = "Expected binary file contents";
  if (!value.is_array()) return std::unexpected(invalid);
  std::string bytes;
  bytes.reserve(value.items.size());
  for (const auto& item : value.items) {
    if (item.kind != pelto::json::Value::Kind::Unsigned || item.unsigned_number > 255) {
      return std::unexpected(invalid);
    }
    bytes.push_back(static_cast<char>(item.unsigned_number));
  }
  return bytes;
}

const std::unordered_map<std::string_view, CommandHandler>& document_commands() {
  static const std::unordered_map<std::string_view, CommandHandler> kHandlers{
      {"pick_document_save_target", pick_document_save_target},
      {"write_document_atomically", write_document_atomically},
      {"publish_staged_document", publish_staged_document},
      {"promote_file_atomically", promote_file_atomically},
  };
  return kHandlers;
}

}  // namespace pelto::app::router
