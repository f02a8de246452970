#include "node_runtime/invoke/audit_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/async/deadline.hpp"
#include "common/async/reply_slot.hpp"
#include "common/async/semaphore.hpp"
#include "common/encoding/ascii.hpp"
#include "common/files/dir.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"

namespace pelto::node_runtime {

namespace async = pelto::async;

namespace {

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("node_runtime::audit"); }

// Already lower-cased; "screenshotBase64" and friends are kept for the record even
// though "base64" covers them, and "password" though "pass" does.
constexpr std::array<std::string_view, 23> kSensitiveWords = {
    "base64", "screenshotbase64", "imagebase64", "data",       "content", "password", "token",
    "secret", "privatekey",       "private_key", "capability", "key",     "auth",     "credential",
    "cookie", "session",          "pass",        "pwd",        "pin",     "otp",      "jwt",
    "bearer", "signature",
};

// Members that hold a command line or its words: the secrets a command carries in its
// arguments (a header with credentials, a password, a token) are masked in them.
constexpr std::array<std::string_view, 4> kCommandKeys = {"command", "rawcommand", "argv", "args"};

constexpr std::array<std::string_view, 2> kSecretHeaders = {"authorization:", "cookie:"};
constexpr std::array<std::string_view, 4> kAuthSchemes = {"bearer", "basic", "digest", "token"};

// Options whose value, the next word or the rest of the word after "=", is a credential.
constexpr std::array<std::string_view, 6> kValueOptions = {
    "--header", "--user", "--cookie", "--password", "--token", "--oauth2-bearer"};
// Short options that take a credential (-H a header, -u a user and password, -b a cookie).
constexpr std::string_view kValueLetters = "Hub";
// The names of NAME=value words that hold a secret.
constexpr std::array<std::string_view, 4> kSecretNames = {"KEY", "SECRET", "TOKEN", "PASS"};
// A script handed to a shell (bash -c "...") is masked as a command of its own, this deep.
constexpr int kMaxScriptDepth = 3;

bool one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_secret_header(std::string_view word) {
  const std::string lower = pelto::encoding::ascii_lower(word);
  return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(),
                     [&](std::string_view h) { return lower.starts_with(h); });
}

bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::string mask_url_members(std::string_view members);

// The text with the userinfo of every URL in it and the values of its sensitive query and
// fragment members (?access_token=, #id_token=, &sig=) masked; nothing when there are none.
std::optional<std::string> mask_urls(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at)) {
    const std::size_t begin = at + 3;
    const std::size_t end = std::min(text.find_first_of(" \t\r\n\"'<>", begin), text.size());
    const std::string_view url = text.substr(begin, end - begin);
    out.append(text.substr(done, begin - done));
    const std::size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
    const std::string_view authority = url.substr(0, authority_end);
    std::string masked;
    if (const auto userinfo = authority.rfind('@'); userinfo != std::string_view::npos) {
      masked = pelto::log::redacted(authority.substr(0, userinfo));
      masked += authority.substr(userinfo);
    } else {
      masked = authority;
    }
    std::string_view rest = url.substr(authority_end);
    const std::size_t members = std::min(rest.find_first_of("?#"), rest.size());
    masked += rest.substr(0, members);
    masked += mask_url_members(rest.substr(members));
    changed = changed || masked != url;
    out += masked;
    done = at = end;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(done));
  return out;
}

// "?a=1&token=x#k=v" with every sensitive member's value masked; the separators kept.
std::string mask_url_members(std::string_view members) {
  std::string out;
  std::size_t i = 0;
  while (i < members.size()) {
    out += members[i];  // "?", "#", "&" or ";"
    const std::size_t end = std::min(members.find_first_of("&;#", i + 1), members.size());
    const std::string_view member = members.substr(i + 1, end - i - 1);
    const auto eq = member.find('=');
    // A signed URL's signature ("sig" of a shared-access URL) is a credential too.
    const auto name = member.substr(0, eq);
    if (eq != std::string_view::npos &&
        (is_sensitive_audit_key(name) || pelto::encoding::ascii_iequals(name, "sig"))) {
      out += member.substr(0, eq + 1);
      out += pelto::log::redacted(member.substr(eq + 1));
    } else {
      out += member;
    }
    i = end;
  }
  return out;
}

struct Masked {
  std::string text;
  bool script = false;  // a command of its own, masked inside
};

std::optional<std::string> mask_command_text(std::string_view text, int depth);

// What each word of a command becomes, or nothing for a word kept as it is: a credentials
// header, the value of an option that takes a credential, a secret NAME=value, a URL's
// userinfo and secret members, and what a script word carries.
std::vector<std::optional<Masked>> masked_words(const std::vector<std::string_view>& words,
                                                int depth) {
  std::vector<std::optional<Masked>> out(words.size());
  const auto whole = [&](std::size_t i) { out[i] = Masked{pelto::log::redacted(words[i])}; };
  bool sshpass = false;
  bool takes_next = false;  // the word before left its value to this one
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const bool value = std::exchange(takes_next, false);
    const auto slash = word.rfind('/');
    if (word.substr(slash == std::string_view::npos ? 0 : slash + 1) == "sshpass") sshpass = true;
    if (value || is_secret_header(word)) {
      whole(i);
      // A credentials header alone leaves its value, and a scheme's value, to the next words.
      if (const std::string lower = pelto::encoding::ascii_lower(word);
          one_of(lower, kSecretHeaders) && i + 1 < words.size()) {
        whole(++i);
        if (one_of(pelto::encoding::ascii_lower(words[i]), kAuthSchemes) && i + 1 < words.size())
          whole(++i);
      }
      continue;
    }
    if (word.starts_with("--")) {
      const auto eq = word.find('=');
      if (!one_of(word.substr(0, eq), kValueOptions)) {
        // Not an option of ours; it may still carry a URL.
      } else if (eq == std::string_view::npos) {
        takes_next = true;
        continue;
      } else {
        out[i] =
            Masked{std::string(word.substr(0, eq + 1)) + pelto::log::redacted(word.substr(eq + 1))};
        continue;
      }
    } else if (word.size() > 1 && word.front() == '-') {
      const auto takes_value = [&](char letter) {
        return kValueLetters.find(letter) != std::string_view::npos || (sshpass && letter == 'p');
      };
      // "-u me:pw" and a cluster ending in the letter ("-su me:pw") leave it to the next word;
      // "-ume:pw" joins it. A letter inside a cluster ("ps -aux") is another option's.
      if (takes_value(word.back())) {
        takes_next = true;
        continue;
      }
      if (takes_value(word[1])) {
        out[i] = Masked{std::string(word.substr(0, 2)) + pelto::log::redacted(word.substr(2))};
        continue;
      }
    }
    if (const auto eq = word.find('=');
        eq != std::string_view::npos && is_identifier(word.substr(0, eq))) {
      const std::string name = pelto::encoding::ascii_upper(word.substr(0, eq));
      if (std::any_of(kSecretNames.begin(), kSecretNames.end(), [&](std::string_view part) {
            return name.find(part) != std::string::npos;
          })) {
        out[i] =
            Masked{std::string(word.substr(0, eq + 1)) + pelto::log::redacted(word.substr(eq + 1))};
        continue;
      }
    }
    if (depth < kMaxScriptDepth && word.find_first_of(" \t") != std::string_view::npos) {
      if (auto script = mask_command_text(word, depth + 1)) {
        out[i] = Masked{std::move(*script), true};
        continue;
      }
    }
    if (auto url = mask_urls(word)) out[i] = Masked{std::move(*url)};
  }
  return out;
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

std::optional<std::string> mask_command_text(std::string_view text, int depth) {
  const auto words = split_command_line(text);
  std::vector<std::string_view> values;
  for (const auto& w : words) values.emplace_back(w.value);
  const auto masked = masked_words(values, depth);
  if (std::none_of(masked.begin(), masked.end(), [](const auto& m) { return m.has_value(); }))
    return std::nullopt;
  std::string out(text);
  for (std::size_t i = words.size(); i-- > 0;) {
    if (!masked[i]) continue;
    std::string replacement = masked[i]->text;
    // A script keeps the quotes that made it one word.
    if (const char quote = text[words[i].begin];
        masked[i]->script && (quote == '"' || quote == '\''))
      replacement = quote + replacement + quote;
    out.replace(words[i].begin, words[i].end - words[i].begin, replacement);
  }
  return out;
}

nlohmann::json mask_command_words(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return mask_command_text(text, 0).value_or(text);
  }
  if (value.is_array()) {
    std::vector<std::string_view> values;
    for (const auto& item : value) {
      values.emplace_back(item.is_string() ? std::string_view(item.get_ref<const std::string&>())
                                           : std::string_view());
    }
    const auto masked = masked_words(values, 0);
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        out.push_back(redact_audit_value(value[i]));
      } else {
        out.push_back(masked[i] ? nlohmann::json(masked[i]->text) : value[i]);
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

// One local second as the audit writes it: its date, and its time with the zone's offset. Kept
// per thread for the second last asked, since every line asks and localtime_r takes a lock and
// looks the zone up each call; a zone's changes fall on whole seconds, and a zone set anew
// (tzset) changes what the zone names, so the text is the same.
struct LocalSecond {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  const char* zone = nullptr;
  const char* summer_zone = nullptr;
  long west = 0;
  std::string date;    // "%Y-%m-%d"
  std::string time;    // "T%H:%M:%S"
  std::string offset;  // "+hh:mm"
};

struct LocalParts {
  const LocalSecond* second = nullptr;
  std::int64_t nanos = 0;  // within the second, 0..999,999,999
};

LocalParts local_parts(WallClock::time_point t) {
  thread_local LocalSecond cached;
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalParts p;
  p.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  if (cached.second != tt || cached.zone != ::tzname[0] || cached.summer_zone != ::tzname[1] ||
      cached.west != ::timezone) {
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    cached.zone = ::tzname[0];
    cached.summer_zone = ::tzname[1];
    cached.west = ::timezone;
    cached.date = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    cached.time = fmt::format("T{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const long offset = tm.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    cached.offset =
        fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    cached.second = tt;
  }
  p.second = &cached;
  return p;
}

// `value` in exactly `digits` decimal digits.
void append_digits(std::string& out, std::int64_t value, int digits) {
  char text[9];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(text, static_cast<std::size_t>(digits));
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
  // A URL's credentials are masked wherever it stands.
  if (value.is_string()) {
    if (auto url = mask_urls(value.get_ref<const std::string&>())) return *url;
  }
  return value;
}

nlohmann::json redact_audit_params(std::string_view command, const nlohmann::json& params) {
  nlohmann::json out = redact_audit_value(params);
  // The text an action types (a password into a login form among it) is masked, as the
  // computer-use audit masks it.
  if (command == "cu_act" && out.is_object()) {
    if (auto text = out.find("text"); text != out.end() && text->is_string())
      *text = pelto::log::redacted(text->get_ref<const std::string&>());
  }
  return out;
}

std::string rfc3339_local(WallClock::time_point t) {
  const auto p = local_parts(t);
  std::string out;
  out.reserve(42);
  out += p.second->date;
  out += p.second->time;
  if (p.nanos != 0) {
    out.push_back('.');
    if (p.nanos % 1000000 == 0) {
      append_digits(out, p.nanos / 1000000, 3);
    } else if (p.nanos % 1000 == 0) {
      append_digits(out, p.nanos / 1000, 6);
    } else {
      append_digits(out, p.nanos, 9);
    }
  }
  out += p.second->offset;
  return out;
}

std::string local_date(WallClock::time_point t) { return local_parts(t).second->date; }

// The lines between the callers and the writer thread, and what waits on them.
struct AuditLogger::Queue {
  explicit Queue(std::size_t units) : room(units), room_units(units) {}

  struct Entry {
    std::string text;  // the line and its line feed
    async::AsyncSemaphore::Permit first;
    std::vector<async::AsyncSemaphore::Permit> more;  // a line of more than one unit
  };

  std::mutex mutex;
  std::condition_variable wake;  // the writer waits here for lines or the stop
  std::deque<Entry> lines;
  std::size_t holds = 0;
  std::size_t waiting_room = 0;
  std::size_t writing = 0;  // lines of the batch being written
  bool sleeping = false;    // the writer waits to be woken, rather than looking by itself
  bool stop = false;
  std::vector<async::ReplySlot<bool>> flushes;
  async::AsyncSemaphore room;
  const std::size_t room_units;

  bool idle_locked() const {
    return lines.empty() && writing == 0 && holds == 0 && waiting_room == 0;
  }
  // The flushes to answer once nothing is on its way any more; set outside the lock.
  std::vector<async::ReplySlot<bool>> settled_locked() {
    std::vector<async::ReplySlot<bool>> out;
    if (idle_locked()) out.swap(flushes);
    return out;
  }
  static void answer(std::vector<async::ReplySlot<bool>> settled, bool value) {
    for (auto& slot : settled) slot.set(value);
  }
  void leave(std::size_t Queue::* counter) {
    std::vector<async::ReplySlot<bool>> settled;
    {
      std::lock_guard lock(mutex);
      --(this->*counter);
      settled = settled_locked();
    }
    answer(std::move(settled), true);
  }
};

namespace {

constexpr std::size_t kUnitBytes = 4096;
constexpr std::string_view kAuditFolderName = "node-audit";

// "audit-" + local date + ".jsonl".
std::filesystem::path day_file(WallClock::time_point t) {
  return "audit-" + local_date(t) + ".jsonl";
}
constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(2);
// How often an awake writer looks for lines, and how long it stays awake without any. Each look
// that finds lines opens and writes the day's file once for all of them, so under a stream of
// invocations a line waits a few milliseconds at most while the writer's turns stay few.
constexpr auto kPoll = std::chrono::milliseconds(4);
constexpr auto kLinger = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::string> append_private_text(const std::filesystem::path& data_dir,
                                               std::string_view folder,
                                               const std::filesystem::path& name,
                                               std::string_view text, std::size_t& done) {
  auto dir = pelto::files::open_private_folder(data_dir, folder);
  if (!dir) return dir.error().message;
  auto fd = pelto::files::open_for_write(*dir, name, O_WRONLY | O_APPEND | O_CREAT, 0600,
                                         /*in_place=*/true);
  if (!fd) return fd.error().message;
  const std::filesystem::path path = dir->path() / name;
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd->get(), 0600);
  int error_number = 0;
  // One write for the whole text keeps each line whole beside other writers of the file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd->get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd->release()) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0)
    return fmt::format("write {}: {}", path.string(), std::strerror(error_number));
  return std::nullopt;
}

AuditLogger::Hold::Hold(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->holds;
}

AuditLogger::Hold& AuditLogger::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void AuditLogger::Hold::release() {
  if (auto queue = std::move(queue_)) queue->leave(&Queue::holds);
}

AuditLogger::AuditLogger(const std::filesystem::path& data_dir, WallClockFn clock,
                         std::size_t queue_bytes)
    : data_dir_(data_dir),
      dir_(data_dir / kAuditFolderName),
      clock_(std::move(clock)),
      queue_(std::make_shared<Queue>(std::max<std::size_t>(1, queue_bytes / kUnitBytes))) {
  if (auto made = pelto::files::open_private_folder(data_dir_, kAuditFolderName); !made) {
    logger()->warn("[audit] Failed to create audit dir: {}", made.error().message);
  }
  // The writer holds the queue and what it needs of the logger, never the logger itself.
  auto started = writer_threads_.start(
      [queue = queue_, data_dir = data_dir_, clock = clock_](std::stop_token) {
        write_lines(*queue, data_dir, [&] { return day_file(clock()); });
      },
      pelto::sync::ThreadSpec{"audit-writer"});
  if (!started) {
    logger()->warn("[audit] Failed to start the audit writer: {}", started.error());
    direct_ = true;
  }
}

AuditLogger::~AuditLogger() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stop = true;
  }
  queue_->wake.notify_all();
  writer_threads_.stop_and_join();
  std::vector<async::ReplySlot<bool>> left;
  {
    std::lock_guard lock(queue_->mutex);
    left.swap(queue_->flushes);
  }
  Queue::answer(std::move(left), queue_->lines.empty());
}

void AuditLogger::write_lines(Queue& queue, const std::filesystem::path& data_dir,
                              const std::function<std::filesystem::path()>& file) {
  std::deque<Queue::Entry> batch;
  std::string text;  // kept between batches, so a steady stream reuses its buffer
  bool failing = false;
  for (;;) {
    {
      std::unique_lock lock(queue.mutex);
      // While lines keep coming the writer looks for them on its own, so a caller never pays
      // for waking it; only after a quiet spell does it sleep until the next line wakes it.
      const auto quiet_until = std::chrono::steady_clock::now() + kLinger;
      while (queue.lines.empty() && !queue.stop && std::chrono::steady_clock::now() < quiet_until) {
        queue.wake.wait_for(lock, kPoll);
      }
      if (queue.lines.empty() && !queue.stop) {
        queue.sleeping = true;
        queue.wake.wait(lock, [&] { return queue.stop || !queue.lines.empty(); });
        queue.sleeping = false;
      }
      if (queue.lines.empty()) return;
      batch.swap(queue.lines);
      queue.writing = batch.size();
    }
    text.clear();
    for (const auto& entry : batch) text += entry.text;
    std::size_t done = 0;
    auto retry = std::chrono::milliseconds(kFirstRetry);
    for (;;) {
      // The day is read at the write: a line finished just before midnight and written
      // just after goes to the new day's file.
      auto failed = append_private_text(data_dir, kAuditFolderName, file(), text, done);
      if (!failed) {
        if (failing) logger()->info("[audit] Audit lines are written again");
        failing = false;
        break;
      }
      if (!failing) logger()->warn("[audit] Failed to write audit line: {}", *failed);
      failing = true;
      std::unique_lock lock(queue.mutex);
      if (queue.stop) {
        logger()->warn("[audit] {} audit lines not written: {}", batch.size(), *failed);
        break;
      }
      // Kept and tried again: meanwhile callers queue behind the batch until the room is gone.
      queue.wake.wait_for(lock, retry, [&] { return queue.stop; });
      retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
    }
    batch.clear();  // gives the room back to waiting callers
    std::vector<async::ReplySlot<bool>> settled;
    {
      std::lock_guard lock(queue.mutex);
      queue.writing = 0;
      settled = queue.settled_locked();
    }
    Queue::answer(std::move(settled), true);
  }
}

std::filesystem::path AuditLogger::file_for(WallClock::time_point t) const {
  return dir_ / day_file(t);
}

std::string AuditLogger::line(std::string_view command, std::uint64_t duration_ms,
                              const std::optional<std::string>& error, nlohmann::json params,
                              bool success) const {
  // Written member by member in byte order, as the dump of the same object would be, into room
  // for the escaper's worst case.
  std::string out;
  out.reserve(320 +
              6 * std::min<std::size_t>(command.size() + (error ? error->size() : 0), 16 * 1024));
  out += R"({"command":)";
  pelto::json::append_string(out, command);
  out += R"(,"durationMs":)";
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, duration_ms);
  out.append(digits, written.ptr);
  out += R"(,"error":)";
  if (error) {
    pelto::json::append_string(out, *error);
  } else {
    out += "null";
  }
  out += R"(,"params":)";
  out += pelto::json::dump(params);
  out += success ? R"(,"success":true,"timestamp":)" : R"(,"success":false,"timestamp":)";
  pelto::json::append_string(out, rfc3339_local(clock_()));
  out += '}';
  return out;
}

AuditLogger::Hold AuditLogger::hold() { return Hold(queue_); }

async::Task<void> AuditLogger::record(std::string_view command, std::uint64_t duration_ms,
                                      const std::optional<std::string>& error,
                                      nlohmann::json params, bool success) {
  Queue::Entry entry{line(command, duration_ms, error, std::move(params), success), {}, {}};
  entry.text.push_back('\n');
  if (direct_) {
    // No writer thread: each line is appended on the blocking pool, as it comes.
    std::function<void()> write = [text = std::move(entry.text), data_dir = data_dir_,
                                   name = day_file(clock_())] {
      std::size_t done = 0;
      if (auto failed = append_private_text(data_dir, kAuditFolderName, name, text, done)) {
        logger()->warn("[audit] Failed to write audit line: {}", *failed);
      }
    };
    try {
      auto op = async::run_blocking(async::BlockingKind::AuditWrite, std::move(write));
      co_await std::move(op);
    } catch (const async::BlockingQueueFull& e) {
      logger()->warn("[audit] Failed to write audit line: {}", e.what());
    }
    co_return;
  }
  auto& queue = *queue_;
  const std::size_t units = std::clamp<std::size_t>(
      (entry.text.size() + kUnitBytes - 1) / kUnitBytes, 1, queue.room_units);
  auto take = [&](async::AsyncSemaphore::Permit permit) {
    if (!entry.first) {
      entry.first = std::move(permit);
    } else {
      entry.more.push_back(std::move(permit));
    }
  };
  bool sleeping = false;
  std::size_t taken = 0;
  while (taken < units) {
    auto permit = queue.room.try_acquire();
    if (!permit) break;
    take(std::move(*permit));
    ++taken;
  }
  if (taken < units) {
    {
      std::lock_guard lock(queue.mutex);
      ++queue.waiting_room;
    }
    // A cancelled wait still leaves the count; the permits taken go back with the entry.
    struct Leave {
      Queue& queue;
      ~Leave() { queue.leave(&Queue::waiting_room); }
    } leave{queue};
    for (; taken < units; ++taken) {
      auto acquire = queue.room.acquire();
      take(co_await std::move(acquire));
    }
    std::lock_guard lock(queue.mutex);
    queue.lines.push_back(std::move(entry));
    sleeping = queue.sleeping;
  } else {
    std::lock_guard lock(queue.mutex);
    queue.lines.push_back(std::move(entry));
    sleeping = queue.sleeping;
  }
  if (sleeping) queue.wake.notify_one();
}

async::Task<bool> AuditLogger::flush(std::chrono::milliseconds bound) {
  async::ReplySlot<bool> settled;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->idle_locked()) co_return true;
    queue_->flushes.push_back(settled);
  }
  auto wait = async::with_deadline(settled.wait(), bound);
  auto waited = co_await std::move(wait);
  co_return waited && *waited && **waited;
}

std::size_t AuditLogger::queued() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->lines.size() + queue_->writing;
}

bool AuditLogger::writer_asleep() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->sleeping;
}

std::size_t AuditLogger::waiting() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->waiting_room;
}

}  // namespace pelto::node_runtime
