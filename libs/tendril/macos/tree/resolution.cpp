#include "tendril/macos/tree/resolution.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/encoding/encoding.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_token.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/system/process/guarded_read.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/tree/path_walk.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

std::string saved_target_summary(const RefEntry& entry) {
  auto chars = [](const std::optional<std::string>& text) {
    std::size_t n = 0;
    if (!text) return n;
    for (std::size_t i = 0; i < text->size();) {
      char32_t cp = 0;
      const std::size_t len = pelto::encoding::decode_utf8_at(*text, i, cp);
      i += len == 0 ? 1 : len;
      ++n;
    }
    return n;
  };
  return fmt::format("role={}, name_chars={}, description_chars={}", entry.role, chars(entry.name),
                     chars(entry.description));
}

AdapterError element_token_required_error(std::string_view role) {
  return not_delivered(with_details(
      with_suggestion(
          adapter_error(ErrorCode::ElementNotFound,
                        "A saved ref on macOS is re-identified only through the element token "
                        "captured with it, and this ref carries none"),
          "Run 'snapshot' to take a ref that carries an element token, then retry with the new "
          "ref"),
      json{{"kind", "element_token_required"}, {"retryable", false}, {"role", role}}));
}

AdapterError retained_object_stale_error(const RefEntry& entry, std::string_view reason) {
  return not_delivered(with_details(
      with_suggestion(adapter_error(ErrorCode::StaleRef,
                                    "The saved element no longer exists or no longer matches: " +
                                        saved_target_summary(entry)),
                      "Run 'snapshot' to refresh, then retry with the updated ref."),
      json{{"kind", "retained_object_stale"}, {"pid", entry.pid}, {"reason", reason}}));
}

AdapterError complete_absence_error(const RefEntry& entry, const AdapterError& not_found) {
  json details{
      {"cause", not_found.details ? *not_found.details : json(nullptr)},
      {"complete", true},
      {"kind", "resolution_complete_absence"},
      {"pid", entry.pid},
      {"retryable", not_found.retry != RetryDisposition::Unsafe},
      {"source_window_id", entry.source_window_id ? json(*entry.source_window_id) : json(nullptr)}};
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::StaleRef, "Element not found: " + saved_target_summary(entry)),
          "Run 'snapshot' to refresh, then retry with the updated ref."),
      std::move(details));
}

// Nothing when the entry carries no element token.
AdapterResult<std::optional<NativeHandle>> resolve_by_token(dt::Accessibility& ax,
                                                            const RefEntry& entry, Instant until) {
  const auto token = native_element_token(entry);
  if (!token) return std::optional<NativeHandle>{};
  const Instant start = monotonic_now();
  QueryStats stats;
  auto finish = [&](AdapterError e) {
    return std::unexpected(finish_resolution_phase(std::move(e), stats, start, "remote_token"));
  };
  const std::string_view hex = token->substr(kElementTokenPrefix.size());
  auto bytes = pelto::encoding::hex_decode(hex);
  if (!remote_token_calls(ax) || hex.empty() || hex.size() % 2 != 0 || !bytes) {
    return finish(retained_object_stale_error(entry, "dead"));
  }
  AxRef element =
      ax.create_with_remote_token(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  if (element.is_null()) return finish(retained_object_stale_error(entry, "dead"));
  pid_t pid = 0;
  AxError pid_err = dt::kAXErrorCannotComplete;
  if (auto armed = arm(ax, element, until, CallPolicy::Read); armed)
    pid_err = ax.get_pid(element, pid);
  if (pid_err == dt::kAXErrorInvalidUIElement)
    return finish(retained_object_stale_error(entry, "dead"));
  if (pid_err != 0) return finish(surface_read_error("AXPid", pid_err));
  auto text = [&](std::string_view name) -> AdapterResult<std::optional<std::string>> {
    Read r = copy_until(ax, element, name, until);
    if (r.code == dt::kAXErrorInvalidUIElement)
      return std::unexpected(retained_object_stale_error(entry, "dead"));
    if (r.code != 0) return std::unexpected(surface_read_error(name, r.code));
    return r.absent ? std::nullopt : as_text(r.value);
  };
  auto role = text("AXRole");
  if (!role) return finish(std::move(role.error()));
  auto subrole = text("AXSubrole");
  if (!subrole) return finish(std::move(subrole.error()));
  std::optional<std::string> identifier;
  const bool typed = entry.native_id && (entry.native_id->kind == IdentifierKind::AxIdentifier ||
                                         entry.native_id->kind == IdentifierKind::AxDomIdentifier);
  if (typed) {
    auto id = text(entry.native_id->kind == IdentifierKind::AxIdentifier ? "AXIdentifier"
                                                                         : "AXDOMIdentifier");
    if (!id) return finish(std::move(id.error()));
    identifier = *id;
  }
  if (static_cast<std::uint32_t>(pid) != entry.pid)
    return finish(retained_object_stale_error(entry, "pid"));
  if (!*role || role_name_for(**role, *subrole ? std::optional<std::string_view>(**subrole)
                                               : std::nullopt) != entry.role) {
    return finish(retained_object_stale_error(entry, "role"));
  }
  if (typed && !pelto::encoding::trim_unicode_white_space(entry.native_id->value).empty() &&
      identifier != entry.native_id->value) {
    return finish(retained_object_stale_error(entry, "native_identifier"));
  }
  return std::optional<NativeHandle>{to_handle(std::move(element))};
}

}  // namespace

AdapterResult<NativeHandle> resolve_saved(const Platform& p, const RefEntry& entry, Deadline d,
                                          bool token_only) {
  if (auto ok = check_saved_process_identity(p.processes, entry); !ok)
    return std::unexpected(std::move(ok.error()));
  if (token_only && !native_element_token(entry))
    return std::unexpected(element_token_required_error(entry.role));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  // A menu or menu bar is a surface: its resolution keeps to the surface deadline.
  const bool guarded =
      entry.source_surface == SurfaceKind::Menu || entry.source_surface == SurfaceKind::Menubar;
  if (guarded) {
    if (auto ok = check_surface_deadline(*until); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  auto attempt = [&]() -> AdapterResult<NativeHandle> {
    if (guarded) {
      if (auto ok = check_surface_deadline(*until); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check_saved_instance_unchanged(p.processes, entry); !ok)
      return std::unexpected(std::move(ok.error()));
    auto token = resolve_by_token(p.desktop, entry, *until);
    AdapterResult<NativeHandle> result =
        !token   ? AdapterResult<NativeHandle>(std::unexpected(std::move(token.error())))
        : *token ? AdapterResult<NativeHandle>(std::move(**token))
                 : resolve_by_path(p, entry, *until);
    if (auto ok = check_saved_instance_unchanged(p.processes, entry); !ok)
      return std::unexpected(std::move(ok.error()));
    return result;
  };
  // A menu that closed under the read is sought again at once, one time.
  auto found = retry_transient<NativeHandle>(*until, guarded, attempt);
  if (found || found.error().code != ErrorCode::ElementNotFound) return found;
  return std::unexpected(complete_absence_error(entry, found.error()));
}

}  // namespace tendril::macos
