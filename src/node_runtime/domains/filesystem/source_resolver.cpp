#include "node_runtime/domains/filesystem/source_resolver.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/log/log.hpp"
#include "node_runtime/domains/filesystem/fs_mutate.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kScanLimit = 5000;
constexpr std::size_t kMaxSuggestions = 3;

std::u32string key_of(std::string_view name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalized = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = normalized;
  }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (!u_isUWhiteSpace(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  kept.toLower(icu::Locale::getRoot());
  std::u32string out;
  for (int32_t i = 0; i < kept.length();) {
    const UChar32 c = kept.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

NodeError not_found(const fs::path& path,
                    std::vector<std::pair<std::size_t, std::string>> suggestions) {
  std::sort(suggestions.begin(), suggestions.end());
  std::string message = "Source not found: " + path_text(path);
  if (!suggestions.empty()) {
    message += "\nDid you mean one of:";
    for (const auto& [distance, name] : suggestions) message += "\n  - " + name;
  }
  return NodeError::validation_failed(std::move(message));
}

}  // namespace

std::string name_key(std::string_view name) {
  const std::u32string key = key_of(name);
  icu::UnicodeString u;
  for (char32_t c : key) u.append(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

NodeResult<ResolvedSource> resolve_source_path(const fs::path& path, const PathList& roots,
                                               Admit admit) {
  const fs::path parent = path.parent_path();
  auto located = locate(path, roots, admit);
  if (!located) {
    // Only the message is chosen by name here; nothing is read through it.
    if (parent.empty() || parent == path || !path_exists(parent)) {
      return std::unexpected(NodeError::validation_failed(
          "Source not found and its parent directory also does not exist: " + path_text(path)));
    }
    return std::unexpected(NodeError::io(
        "Source not found (" + path_text(path) + "); failed to scan parent directory '" +
        path_text(parent) + "' for candidates: " + located.error().message()));
  }
  if (located->name.empty()) return ResolvedSource{path, std::nullopt};
  struct stat st{};
  if (::fstatat(located->parent.fd(), located->name.c_str(), &st, 0) == 0) {
    return ResolvedSource{path, std::nullopt};
  }
  const std::string requested = path_text(path.filename());
  if (requested.empty()) return std::unexpected(not_found(path, {}));
  const std::u32string wanted = key_of(requested);

  std::vector<std::string> matches;
  std::vector<std::pair<std::size_t, std::string>> suggestions;
  std::size_t examined = 0;
  auto scanned = located->parent.for_each_entry([&](std::string_view raw, unsigned char /*type*/) {
    if (examined == kScanLimit) return false;
    ++examined;
    const std::u32string key = key_of(raw);
    if (key == wanted) {
      matches.emplace_back(raw);
      return true;
    }
    std::pair<std::size_t, std::string> candidate{levenshtein(wanted, key), lossy_utf8(raw)};
    if (suggestions.size() < kMaxSuggestions) {
      suggestions.push_back(std::move(candidate));
      return true;
    }
    auto worst = std::max_element(suggestions.begin(), suggestions.end());
    if (candidate.first < worst->first) *worst = std::move(candidate);
    return true;
  });
  if (!scanned) {
    return std::unexpected(NodeError::io(
        "Source not found (" + path_text(path) + "); failed to scan parent directory '" +
        path_text(parent) + "' for candidates: " + scanned.error().reason()));
  }

  if (matches.size() == 1) {
    std::string note = "agent provided '" + requested + "', resolved to '" +
                       lossy_utf8(matches.front()) + "' (whitespace-tolerant match)";
    pelto::log::get("node_runtime::domains::filesystem")->warn("[fs] {}", note);
    return ResolvedSource{parent / matches.front(), std::move(note)};
  }
  if (matches.size() > 1) {
    std::string names;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (i) names += ", ";
      names += lossy_utf8(matches[i]);
    }
    return std::unexpected(NodeError::validation_failed(
        "Source name is ambiguous after whitespace normalization. Candidates: [" + names +
        "]. Provide the exact on-disk name. Original input: " + path_text(path)));
  }
  return std::unexpected(not_found(path, std::move(suggestions)));
}

NodeResult<ResolvedSource> resolve_checked_source(const fs::path& canonical, const PathList& roots,
                                                  SourceCheck check) {
  auto resolved = resolve_source_path(canonical, roots,
                                      check == SourceCheck::Read ? Admit::Read : Admit::Write);
  if (!resolved || !resolved->note) return resolved;
  const std::string text = resolved->path.native();
  auto rechecked = check == SourceCheck::Read ? check_read_access(text, roots)
                                              : check_delete_allowed(text, roots);
  if (!rechecked) return std::unexpected(rechecked.error());
  resolved->path = std::move(*rechecked);
  return resolved;
}

}  // namespace pelto::node_runtime::filesystem
