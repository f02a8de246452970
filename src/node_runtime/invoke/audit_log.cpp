#include "node_runtime/invoke/audit_log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/async/blocking.hpp"
#include "common/encoding/ascii.hpp"
#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"

namespace pelto::node_runtime {

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime::audit"); }

// Already lower-cased; "screenshotBase64" and friends are kept for the record even
// though "base64" covers them.
constexpr std::array<std::string_view, 16> kSensitiveWords = {
    "base64", "screenshotbase64", "imagebase64", "data",        "content",    "password",
    "token",  "secret",           "privatekey",  "private_key", "capability", "key",
    "auth",   "credential",       "cookie",      "session",
};

// Members that hold a command line or its words: the secrets a command carries in its
// arguments (a header with credentials) are masked in them.
constexpr std::array<std::string_view, 4> kCommandKeys = {"command", "rawcommand", "argv", "args"};

constexpr std::array<std::string_view, 2> kSecretHeaders = {"authorization:", "cookie:"};
constexpr std::array<std::string_view, 4> kAuthSchemes = {"bearer", "basic", "digest", "token"};

bool is_header_flag(std::string_view word) { return word == "-H" || word == "--header"; }

// A header flag with its value in the same word, or a header that carries credentials.
bool is_secret_word(std::string_view word) {
  if ((word.starts_with("-H") && word.size() > 2) || word.starts_with("--header=")) return true;
  const std::string lower = pelto::encoding::ascii_lower(word);
  for (auto header : kSecretHeaders) {
    if (lower.starts_with(header)) return true;
  }
  return false;
}

// Which words of a command to mask: a header flag's value, a credentials header, and, when
// such a header's value stands in the words after its name, that value.
std::vector<bool> secret_words(const std::vector<std::string_view>& words) {
  std::vector<bool> masked(words.size(), false);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_secret_word(words[i])) masked[i] = true;
    if (is_header_flag(words[i]) && i + 1 < words.size()) masked[i + 1] = true;
    const std::string lower = pelto::encoding::ascii_lower(words[i]);
    if (std::find(kSecretHeaders.begin(), kSecretHeaders.end(), lower) != kSecretHeaders.end() &&
        i + 1 < words.size()) {
      masked[i + 1] = true;
      const std::string scheme = pelto::encoding::ascii_lower(words[i + 1]);
      if (std::find(kAuthSchemes.begin(), kAuthSchemes.end(), scheme) != kAuthSchemes.end() &&
          i + 2 < words.size()) {
        masked[i + 2] = true;
      }
    }
  }
  return masked;
}

struct Word {
  std::size_t begin = 0;  // the word's span in the text, its quotes included
  std::size_t end = 0;
  std::string value;  // without quotes and escapes
};

// The words of a command line as the command validator splits them: spaces between words,
// quotes and backslashes grouping and escaping.
std::vector<Word> split_command_line(std::string_view text) {
  std::vector<Word> words;
  Word current;
  bool in_word = false, single = false, dbl = false, escape = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_word && c == ' ' && !single && !dbl) continue;
    if (!in_word) {
      current = Word{i, i, {}};
      in_word = true;
    }
    if (escape) {
      current.value += c;
      escape = false;
    } else if (c == '\\' && !single) {
      escape = true;
    } else if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == ' ' && !single && !dbl) {
      current.end = i;
      words.push_back(std::move(current));
      in_word = false;
      continue;
    } else {
      current.value += c;
    }
    current.end = i + 1;
  }
  if (in_word) words.push_back(std::move(current));
  return words;
}

nlohmann::json mask_command_words(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto words = split_command_line(text);
    std::vector<std::string_view> values;
    for (const auto& w : words) values.emplace_back(w.value);
    const auto masked = secret_words(values);
    std::string out = text;
    for (std::size_t i = words.size(); i-- > 0;) {
      if (masked[i]) {
        out.replace(words[i].begin, words[i].end - words[i].begin,
                    pelto::log::redacted(words[i].value));
      }
    }
    return out;
  }
  if (value.is_array()) {
    std::vector<std::string_view> values;
    for (const auto& item : value) {
      values.emplace_back(item.is_string() ? std::string_view(item.get_ref<const std::string&>())
                                           : std::string_view());
    }
    const auto masked = secret_words(values);
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        out.push_back(redact_audit_value(value[i]));
      } else {
        out.push_back(masked[i] ? nlohmann::json(pelto::log::redacted(values[i])) : value[i]);
      }
    }
    return out;
  }
  return redact_audit_value(value);
}

// The key lower-cased for matching ASCII words. Under full Unicode case mapping only
// two non-ASCII characters lower-case to ASCII letters: U+212A KELVIN SIGN to "k" and
// U+0130 to "i" followed by a combining dot. Every other non-ASCII byte becomes a
// filler that no sensitive word contains.
std::string fold_key(std::string_view key) {
  constexpr char kFiller = '\x01';
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      out.push_back(kFiller);
      i += 1;
    } else {
      out.push_back(kFiller);
    }
  }
  return out;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct LocalParts {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second, 0..999,999,999
};

LocalParts local_parts(WallClock::time_point t) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalParts p;
  p.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  ::localtime_r(&tt, &p.tm);
  return p;
}

}  // namespace

bool is_sensitive_audit_key(std::string_view key) {
  const auto folded = fold_key(key);
  for (auto word : kSensitiveWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json redact_audit_value(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
      // Members come in key order, so each insertion lands at the end.
      if (!is_sensitive_audit_key(key)) {
        const std::string folded = fold_key(key);
        const bool command =
            std::find(kCommandKeys.begin(), kCommandKeys.end(), folded) != kCommandKeys.end();
        members.emplace_hint(members.end(), key,
                             command ? mask_command_words(member) : redact_audit_value(member));
      } else if (member.is_string()) {
        members.emplace_hint(members.end(), key,
                             pelto::log::redacted(member.get_ref<const std::string&>()));
      } else {
        members.emplace_hint(members.end(), key, "[REDACTED]");
      }
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    const auto& source = value.get_ref<const nlohmann::json::array_t&>();
    items.reserve(source.size());
    for (const auto& item : source) items.push_back(redact_audit_value(item));
    return out;
  }
  return value;
}

std::string rfc3339_local(WallClock::time_point t) {
  const auto p = local_parts(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.nanos != 0) {
    if (p.nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", p.nanos / 1000000);
    } else if (p.nanos % 1000 == 0) {
      out += fmt::format(".{:06}", p.nanos / 1000);
    } else {
      out += fmt::format(".{:09}", p.nanos);
    }
  }
  const long offset = p.tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string local_date(WallClock::time_point t) {
  const auto p = local_parts(t);
  return fmt::format("{:04}-{:02}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

AuditLogger::AuditLogger(const std::filesystem::path& data_dir, WallClockFn clock)
    : dir_(data_dir / "node-audit"), clock_(std::move(clock)) {
  if (auto made = pelto::files::ensure_dir(dir_, 0700); !made) {
    logger()->warn("[audit] Failed to create audit dir: {}", made.error().message);
  }
}

std::filesystem::path AuditLogger::file_for(WallClock::time_point t) const {
  return dir_ / ("audit-" + local_date(t) + ".jsonl");
}

std::string AuditLogger::line(std::string_view command, std::uint64_t duration_ms,
                              const std::optional<std::string>& error, nlohmann::json params,
                              bool success) const {
  nlohmann::json j = nlohmann::json::object();
  j["command"] = std::string(command);
  j["durationMs"] = duration_ms;
  j["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  j["params"] = std::move(params);
  j["success"] = success;
  j["timestamp"] = rfc3339_local(clock_());
  return pelto::json::dump(j);
}

bool AuditLogger::append(std::string_view command, std::uint64_t duration_ms,
                         const std::optional<std::string>& error, nlohmann::json params,
                         bool success) {
  std::string text = line(command, duration_ms, error, std::move(params), success);
  text.push_back('\n');
  // The day is read again: a line finished just after midnight goes to the new file.
  const auto path = file_for(clock_());
  auto fd = pelto::files::open_append(path, 0600);
  if (!fd) {
    warn_write_failed(fd.error().message);
    return false;
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd->get(), 0600);
  // One write keeps concurrent appenders' lines whole; a short write is finished off.
  int error_number = pelto::files::write_fully(fd->get(), text);
  if (::close(fd->release()) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0) {
    warn_write_failed(fmt::format("write {}: {}", path.string(), std::strerror(error_number)));
  }
  return error_number == 0;
}

pelto::async::Task<bool> AuditLogger::write(std::string command, std::uint64_t duration_ms,
                                            std::optional<std::string> error, nlohmann::json params,
                                            bool success) {
  // A named callable: g++ 12 mishandles a capturing lambda temporary inside co_await.
  std::function<bool()> run = [this, command = std::move(command), duration_ms,
                               error = std::move(error), params = std::move(params),
                               success]() mutable {
    return append(command, duration_ms, error, std::move(params), success);
  };
  try {
    co_return co_await pelto::async::run_blocking(pelto::async::BlockingKind::AuditWrite,
                                                  std::move(run));
  } catch (const pelto::async::BlockingQueueFull& e) {
    warn_write_failed(e.what());
    co_return false;
  }
}

void AuditLogger::warn_write_failed(const std::string& text) {
  // At most one warning a minute, so a full disk does not flood the log.
  constexpr std::int64_t kIntervalMs = 60000;
  const auto now = steady_ms();
  auto last = last_warning_ms_.load();
  if (last != INT64_MIN && now - last < kIntervalMs) {
    suppressed_.fetch_add(1);
    return;
  }
  if (!last_warning_ms_.compare_exchange_strong(last, now)) {
    suppressed_.fetch_add(1);
    return;
  }
  const auto skipped = suppressed_.exchange(0);
  if (skipped == 0) {
    logger()->warn("[audit] Failed to write audit line: {}", text);
  } else {
    logger()->warn("[audit] Failed to write audit line: {} ({} more since the last warning)", text,
                   skipped);
  }
}

}  // namespace pelto::node_runtime
