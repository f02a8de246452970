#include "app/router/document_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <variant>

#include "app/documents/documents.hpp"
#include "app/documents/durable_write.hpp"
#include "app/documents/folder_browser.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"

namespace pelto::app::router {

std::function<std::optional<std::string>()> g_overwrite_failure_for_tests;

namespace {

namespace fw = pelto::framework;
namespace fs = std::filesystem;
using Answer = fw::Result<fw::Json>;

constexpr std::string_view kInvalidTarget = "Invalid document save target";
constexpr std::string_view kInvalidStaged = "Invalid staged document path";

std::shared_ptr<fw::Window> caller(CommandCall& call) { return call.app.window(call.window_label); }

framework::Result<std::shared_ptr<SaveTarget>> find_save_target(CommandCall& call,
                                                                std::uint64_t rid) {
  auto window = caller(call);
  if (!window || rid > UINT32_MAX) return std::unexpected(std::string(kInvalidTarget));
  auto target = window->resources().get<SaveTarget>(static_cast<std::uint32_t>(rid));
  if (!target) return std::unexpected(std::string(kInvalidTarget));
  return target;
}

// Shows a dialog on the main thread and waits for its answer; a loop that ends first closes it.
// On the main thread itself only an answer given at once counts: waiting there would keep the
// answer, which comes through the main thread, from ever arriving.
fw::DialogAnswer on_main(fw::App& app, std::function<void(fw::Dialogs&, fw::DialogReply)> show) {
  auto answer = std::make_shared<std::promise<fw::DialogAnswer>>();
  auto future = answer->get_future();
  fw::DialogReply reply = [answer](fw::DialogAnswer a) { answer->set_value(std::move(a)); };
  if (app.on_main_thread()) {
    show(app.dialogs(), std::move(reply));
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    return future.get();
  }
  // The queued work holds the only promise, so a loop that ends before running it breaks it.
  if (!app.run_on_main([&app, show, reply = std::move(reply)] { show(app.dialogs(), reply); })) {
    return {};
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return {};
  }
}

framework::Result<std::vector<fw::DialogFilter>> read_filters(CommandCall& call) {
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

Answer picked_json(const framework::Result<PickedDocument>& picked) {
  if (!picked) return std::unexpected(picked.error());
  return fw::Json{{"path", picked->path}, {"rid", picked->rid}};
}

// A dialog's answer as a path: a file URL is decoded, anything else is taken as it stands.
framework::Result<std::string> answered_path(std::string value) {
  if (pelto::encoding::ascii_lower(std::string_view(value).substr(0, 5)) != "file:") return value;
  auto decoded = file_url_to_path(value);
  if (!decoded) return std::unexpected(std::string("URL is not a valid path"));
  return std::move(*decoded);
}

Answer picked_from_dialog(CommandCall& call, const fw::DialogAnswer& answer) {
  switch (answer.kind) {
    case fw::DialogAnswer::Kind::Picked:
      break;
    case fw::DialogAnswer::Kind::Closed:
      return std::unexpected(std::string("channel closed"));
    default:
      return fw::Json(nullptr);
  }
  auto path = answered_path(answer.value);
  if (!path) return std::unexpected(path.error());
  return picked_json(register_picked_document(call.app, call.window_label, *path));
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
  return picked_from_dialog(call, on_main(call.app, [dialog](fw::Dialogs& d, fw::DialogReply r) {
                              d.show_save(dialog, r);
                            }));
}

// Only the main window takes the document handed to the application; other windows leave it.
Answer take_pending_document(CommandCall& call) {
  if (call.window_label != "main") return fw::Json(nullptr);
  auto pending = call.app.try_state<PendingDocumentState>();
  if (!pending) return std::unexpected(std::string("pending document state is not available"));
  auto path = pending->take();
  if (!path) return fw::Json(nullptr);
  return picked_json(register_picked_document(call.app, call.window_label, *path));
}

framework::Result<std::vector<std::string>> authorize_drop(CommandCall& call,
                                                           std::vector<std::string> paths) {
  auto drops = call.app.try_state<DroppedFilesState>();
  if (!drops) return std::unexpected(std::string("dropped files state is not available"));
  if (auto r = drops->authorize(call.window_label, paths); !r) return std::unexpected(r.error());
  return paths;
}

Answer take_dropped_document(CommandCall& call) {
  auto path = authorize_drop(call, {call.args.text("path")});
  if (!path) return std::unexpected(path.error());
  return picked_json(register_picked_document(call.app, call.window_label, path->front()));
}

Answer authorize_dropped_files(CommandCall& call) {
  auto paths = authorize_drop(call, call.args.text_list("paths"));
  if (!paths) return std::unexpected(paths.error());
  for (const auto& p : *paths) grant_document_read_access(call.app, p);
  return fw::Json(*paths);
}

bool is_recent_regular_file(CommandCall& call, const std::string& path) {
  auto recent = call.app.try_state<RecentDocumentPaths>();
  if (!recent) return false;
  const fs::path key(path);
  const auto list = recent->paths(call.window_label);
  if (std::none_of(list.begin(), list.end(), [&](const auto& p) { return fs::path(p) == key; }))
    return false;
  std::error_code ec;
  return fs::is_regular_file(key, ec);
}

// A recent document that is still there opens without asking; otherwise the open dialog
// starts where that document was.
Answer pick_document_to_open(CommandCall& call) {
  const auto recent = call.args.optional_text("recentPath");
  const bool absolute = recent && recent->starts_with('/');
  if (absolute && is_recent_regular_file(call, *recent))
    return picked_json(register_picked_document(call.app, call.window_label, *recent));
  fw::OpenDialog dialog{.parent = call.window_label,
                        .filters = {{"Documents", call.args.text_list("extensions")}}};
  if (absolute) {
    fs::path p(*recent);
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (p.has_filename()) dialog.file_name = pelto::encoding::utf8_lossy(p.filename().string());
    dialog.start_folder = p.parent_path().string();
  }
  return picked_from_dialog(call, on_main(call.app, [dialog](fw::Dialogs& d, fw::DialogReply r) {
                              d.show_open(dialog, r);
                            }));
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
framework::Result<fs::path> staged_file(const std::string& path,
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
    return std::unexpected("Unable to inspect " + resolved.string() + ": " +
                           original.error().message);
  StagedReplacement staged(*temporary, std::move(fd), std::move(*original));
  if (auto r = stage_replacement(staged, resolved); !r) return std::unexpected(r.error());
  if (auto r = replace_target(staged, resolved); !r) return std::unexpected(r.error());
  return fw::Json(nullptr);
}

// A download into a picked target. The target is never touched before the commit: the pieces
// go to a temporary file beside it, or, when its folder refuses new files, to the application's
// own cache folder, from which the commit overwrites the target in place after the user agrees.
struct StagedDownload {
  struct Staged {
    StagedReplacement staged;
  };
  struct Cached {
    fs::path file;
    pelto::files::UniqueFd fd;
    TargetSnapshot snapshot;
  };
  using State = std::variant<std::monostate, Staged, Cached>;

  StagedDownload(std::string p, State s) : path(std::move(p)), state(std::move(s)) {}
  ~StagedDownload() { drop(state); }
  static void drop(State& s) {
    if (auto* cached = std::get_if<Cached>(&s)) ::unlink(cached->file.c_str());
    s = std::monostate{};
  }

  const std::string path;
  std::mutex mu;
  State state;
};

constexpr std::string_view kClosed = "Download is already closed";

framework::Result<std::shared_ptr<StagedDownload>> find_download(CommandCall& call,
                                                                 std::uint64_t rid) {
  auto window = caller(call);
  std::shared_ptr<StagedDownload> download;
  if (window && rid <= UINT32_MAX) {
    download = window->resources().get<StagedDownload>(static_cast<std::uint32_t>(rid));
  }
  if (!download) return std::unexpected(std::string("Invalid attachment download"));
  return download;
}

// A private file named `prefix` + 6 random letters and digits in `folder`, created with 0700
// folders where missing.
framework::Result<std::pair<fs::path, pelto::files::UniqueFd>> create_cache_file(
    const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  ::chmod(folder.c_str(), 0700);
  std::string name = (folder / (std::string(prefix) + "XXXXXX")).string();
  pelto::files::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  return std::pair{fs::path(name), std::move(fd)};
}

Answer begin_attachment_download(CommandCall& call) {
  auto target = find_save_target(call, call.args.integer("rid"));
  if (!target) return std::unexpected(target.error());
  const auto cache = call.services.data_dir / "attachment-downloads";
  const fs::path path = (*target)->path;
  auto original = open_regular_target(path);
  if (!original)
    return std::unexpected("Unable to inspect " + path.string() + ": " + original.error().message);
  const bool existed = original->has_value();
  StagedDownload::State state;
  auto staged = create_temp_beside(path, std::move(*original));
  if (staged) {
    if (auto r = stage_replacement(*staged, path); !r) return std::unexpected(r.error());
    state.emplace<StagedDownload::Staged>(StagedDownload::Staged{std::move(*staged)});
  } else if (existed && staged.error().kind == fw::AppErrorKind::AccessDenied) {
    auto snapshot = open_regular_target(path);
    if (!snapshot || !*snapshot)
      return std::unexpected("Unable to inspect " + path.string() + ": The target changed");
    pelto::files::UniqueFd rw(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!rw.valid()) {
      return std::unexpected("Unable to open " + path.string() +
                             " for overwrite: " + errno_text(errno));
    }
    if (auto r = verify_target_unchanged(**snapshot, path); !r) return std::unexpected(r.error());
    auto file = create_cache_file(cache, "attachment-");
    if (!file)
      return std::unexpected("Unable to stage the attachment locally: " + file.error().message);
    state.emplace<StagedDownload::Cached>(StagedDownload::Cached{
        std::move(file->first), std::move(file->second), std::move(**snapshot)});
  } else {
    return std::unexpected("Unable to stage " + path.string() + ": " + staged.error().message);
  }
  auto download = std::make_shared<StagedDownload>(path, std::move(state));
  return fw::Json(caller(call)->resources().add(std::move(download)));
}

Answer append_attachment_download(CommandCall& call) {
  auto rid = read_resource_id_header(call.headers, "X-Attachment-Download");
  if (!rid) return std::unexpected(rid.error());
  auto download = find_download(call, *rid);
  if (!download) return std::unexpected(download.error());
  auto bytes = read_binary_body(call.body);
  if (!bytes) return std::unexpected(bytes.error());
  auto& d = **download;
  std::lock_guard lock(d.mu);
  int fd = -1;
  if (auto* s = std::get_if<StagedDownload::Staged>(&d.state)) fd = s->staged.fd();
  if (auto* c = std::get_if<StagedDownload::Cached>(&d.state)) fd = c->fd.get();
  if (fd < 0) return std::unexpected(std::string(kClosed));
  if (const int err = pelto::files::write_fully(fd, *bytes); err != 0) {
    StagedDownload::drop(d.state);
    return std::unexpected("Unable to write " + d.path + ": " + errno_text(err));
  }
  return fw::Json(nullptr);
}

// Moves the destination to its start, copies the source into it, cuts it there and flushes it.
framework::Result<> overwrite_in_place(int destination, int source) {
  if (::lseek(destination, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  if (const int err = copy_file_contents(source, destination); err != 0) {
    return std::unexpected(errno_text(err));
  }
  const off_t end = ::lseek(destination, 0, SEEK_CUR);
  if (end < 0 || ::ftruncate(destination, end) != 0 || ::fsync(destination) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

Answer commit_in_place(const fs::path& path, StagedDownload::Cached& cached) {
  if (::fsync(cached.fd.get()) != 0)
    return std::unexpected("Unable to flush the downloaded file: " + errno_text(errno));
  if (::lseek(cached.fd.get(), 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  const auto folder = cached.file.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Invalid download cache"));
  pelto::files::UniqueFd target(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!target.valid()) return std::unexpected(errno_text(errno));
  if (auto r = verify_target_unchanged(cached.snapshot, path); !r)
    return std::unexpected(r.error());
  auto backup = create_cache_file(folder, "original-");
  if (!backup) return std::unexpected(backup.error());
  auto& [backup_path, backup_fd] = *backup;
  auto remove_backup = [&] {
    if (::unlink(backup_path.c_str()) != 0) {
      pelto::log::get("pelto_ai_studio_lib::durable_write")
          ->warn("Could not remove attachment backup {}: {}", backup_path.string(),
                 errno_text(errno));
    }
  };
  auto fail_before_overwrite = [&](fw::AppError error) -> Answer {
    remove_backup();
    return std::unexpected(std::move(error));
  };
  if (const int err = copy_file_contents(target.get(), backup_fd.get()); err != 0)
    return fail_before_overwrite("Unable to back up the original file: " + errno_text(err));
  if (::fsync(backup_fd.get()) != 0)
    return fail_before_overwrite("Unable to flush the backup: " + errno_text(errno));
  if (auto r = verify_target_unchanged(cached.snapshot, path); !r)
    return fail_before_overwrite(r.error());
  if (auto r = sync_directory(folder); !r) return fail_before_overwrite(r.error());
  framework::Result<> written;
  if (auto injected =
          g_overwrite_failure_for_tests ? g_overwrite_failure_for_tests() : std::nullopt) {
    written = std::unexpected(*injected);
  } else {
    written = overwrite_in_place(target.get(), cached.fd.get());
  }
  if (!written) {
    auto restored = ::lseek(backup_fd.get(), 0, SEEK_SET) < 0
                        ? framework::Result<>(std::unexpected(errno_text(errno)))
                        : overwrite_in_place(target.get(), backup_fd.get());
    if (!restored) {
      return std::unexpected(fmt::format("写入失败，无法恢复原文件。备份位于 {}。{}。{}",
                                         backup_path.string(), written.error().message,
                                         restored.error().message));
    }
    remove_backup();
    return std::unexpected("写入失败，已恢复原文件。" + written.error().message);
  }
  remove_backup();
  return fw::Json(true);
}

Answer commit_attachment_download(CommandCall& call) {
  auto download = find_download(call, call.args.integer("rid"));
  if (!download) return std::unexpected(download.error());
  auto& d = **download;
  StagedDownload::State state = [&] {
    std::lock_guard lock(d.mu);
    return std::exchange(d.state, std::monostate{});
  }();
  struct Dropped {
    StagedDownload::State& s;
    ~Dropped() { StagedDownload::drop(s); }
  } dropped{state};
  if (auto* s = std::get_if<StagedDownload::Staged>(&state)) {
    if (auto r = replace_target(s->staged, d.path); !r) return std::unexpected(r.error());
    return fw::Json(true);
  }
  auto* cached = std::get_if<StagedDownload::Cached>(&state);
  if (!cached) return std::unexpected(std::string(kClosed));
  fw::MessageDialog dialog{
      .parent = call.window_label,
      .title = "覆盖原文件？",
      .text =
          d.path + "\n\n此目录无法创建临时文件。原地覆盖时，如果写入失败或应用退出，文件可能损坏。",
      .accept = "覆盖",
      .refuse = "取消"};
  auto answer =
      on_main(call.app, [dialog](fw::Dialogs& d, fw::DialogReply r) { d.show_message(dialog, r); });
  if (answer.kind == fw::DialogAnswer::Kind::Closed)
    return std::unexpected(std::string("channel closed"));
  if (answer.kind != fw::DialogAnswer::Kind::Accepted) return fw::Json(false);
  return commit_in_place(d.path, *cached);
}

}  // namespace

framework::Result<PickedDocument> register_picked_document(fw::App& app, const std::string& label,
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

framework::Result<std::uint32_t> read_resource_id_header(const fw::Headers& headers,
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

framework::Result<std::string> read_binary_body(const fw::InvokeBody& body) {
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

std::vector<CommandSpec> document_command_rows() {
  using namespace spec;
  return {
      row("take_pending_document", S, {}, take_pending_document),
      row("take_dropped_document", S, {text("path")}, take_dropped_document),
      row("authorize_dropped_files", S, {text_list("paths")}, authorize_dropped_files),
      row("pick_document_to_open", T, {text_list("extensions"), opt_text("recentPath")},
          pick_document_to_open),
      row("pick_document_save_target", T,
          {opt_text("title"), opt_text("defaultPath"), record_list("filters", "struct SaveFilter")},
          pick_document_save_target),
      row("write_document_atomically", T, {}, write_document_atomically, true),
      row("begin_attachment_download", T, {integer("rid")}, begin_attachment_download),
      row("append_attachment_download", T, {}, append_attachment_download, true),
      row("commit_attachment_download", T, {integer("rid")}, commit_attachment_download),
      row("publish_staged_document", T, {integer("rid"), text("temporary")},
          publish_staged_document),
      row("promote_file_atomically", T, {text("temporary"), text("path")}, promote_file_atomically),
      row("folder_browser_places", T, {},
          [](CommandCall&) -> Answer { return folder_browser_places(); }),
      row("folder_browser_list", T, {opt_text("path"), opt_boolean("includeHidden")},
          [](CommandCall& call) -> Answer {
            return folder_browser_list(call.args.optional_text("path"),
                                       call.args.boolean("includeHidden").value_or(false));
          }),
  };
}

}  // namespace pelto::app::router
