#include "app/update/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "app/update/minisign.hpp"
#include "common/files/files.hpp"

namespace pelto::app::update {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<framework::AppError>;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<Version> parse_version(std::string_view s) {
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    auto pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

struct Download {
  int fd = -1;
  std::string memory;
  bool to_memory = true;
  std::size_t limit = 16u << 20;
  std::optional<std::uint64_t> total;
  long status = 0;
  const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_chunk = nullptr;
  bool failed_write = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    d->total.reset();
  } else if (line.size() > 15) {
    std::string name(line.substr(0, 15));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length:") {
      auto value = line.substr(15);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      if (auto v = number(value)) d->total = *v;
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t len = size * n;
  if (d->to_memory) {
    if (d->memory.size() + len > d->limit) return 0;
    d->memory.append(data, len);
  } else if (pelto::files::write_fully(d->fd, std::string_view(data, len)) != 0) {
    d->failed_write = true;
    return 0;
  }
  if (d->on_chunk && *d->on_chunk) (*d->on_chunk)(len, d->total);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

framework::Result<> get(const std::string& url, const std::map<std::string, std::string>& headers,
                        const UpdaterOptions& o, Download& d) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("the HTTP library could not create a handle");
  CURL* c = easy.get();
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [k, v] : headers) {
    auto* next = curl_slist_append(list.get(), (k + ": " + v).c_str());
    (void)list.release();
    list.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (o.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.status);
  if (d.failed_write) return Fail("failed to write the download");
  if (code != CURLE_OK) return Fail(std::string("request failed: ") + curl_easy_strerror(code));
  return {};
}

std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Refuses a path that leaves the folder, and one that runs through a link already unpacked.
framework::Result<fs::path> inside(const fs::path& root, std::string_view name) {
  fs::path rel = fs::path(std::string(name)).lexically_normal();
  if (rel.is_absolute() || rel.empty())
    return Fail("archive entry with an absolute path: " + std::string(name));
  for (const auto& part : rel) {
    if (part == "..") return Fail("archive entry outside the folder: " + std::string(name));
  }
  fs::path at = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) break;
    at /= *it;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec)))
      return Fail("archive entry through a link: " + std::string(name));
  }
  return root / rel;
}

std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    auto nx = number(x->pre[i]), ny = number(y->pre[i]);
    int c = nx && ny ? cmp(*nx, *ny) : nx ? -1 : ny ? 1 : cmp(x->pre[i], y->pre[i]);
    if (c) return c;
  }
  return cmp(x->pre.size(), y->pre.size());
}

std::optional<std::string> display_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  if (!digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) ||
      !digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2))
    return std::nullopt;
  std::size_t at = 19;
  std::string frac = "0";
  if (at < s.size() && s[at] == '.') {
    auto end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return std::nullopt;
    frac = std::string(s.substr(at + 1, end - at - 1));
    at = end;
  }
  std::string offset;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = "+00:00:00";
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2) &&
             s[at + 3] == ':' && digits(at + 4, 2)) {
    offset = std::string(s.substr(at, 6)) + ":00";
  } else {
    return std::nullopt;
  }
  int hour = (s[11] - '0') * 10 + (s[12] - '0');
  return std::string(s.substr(0, 10)) + " " + std::to_string(hour) + ":" +
         std::string(s.substr(14, 2)) + ":" + std::string(s.substr(17, 2)) + "." + frac + " " +
         offset;
}

framework::Result<std::optional<UpdateOffer>> check_for_update(const UpdaterOptions& o) {
  std::string url = o.endpoint;
  url = replace_all(url, "{{current_version}}", o.current_version);
  url = replace_all(url, "{{target}}", kTarget);
  url = replace_all(url, "{{arch}}", kArch);
  url = replace_all(url, "{{bundle_type}}", kBundleType);
  Download d;
  if (auto r = get(url, o.headers, o, d); !r) return Fail(r.error());
  if (d.status == 204) return std::nullopt;
  if (d.status < 200 || d.status > 299)
    return Fail("the update server answered with status " + std::to_string(d.status));
  return read_release_description(d.memory, o.current_version);
}

framework::Result<std::optional<UpdateOffer>> read_release_description(
    std::string_view text, std::string_view current_version) {
  auto raw = nlohmann::json::parse(text, nullptr, false);
  if (raw.is_discarded() || !raw.is_object())
    return Fail("the release description is not a JSON object");
  auto version = text_member(raw, "version");
  if (!version) return Fail("the release description has no version");
  std::string v = *version;
  if (v.starts_with('v')) v.erase(0, 1);
  auto newer = compare_versions(v, current_version);
  if (!newer)
    return Fail("the release description's version is not a semantic version: " + *version);
  if (*newer <= 0) return std::nullopt;
  UpdateOffer offer;
  offer.version = v;
  offer.notes = text_member(raw, "notes");
  if (auto date = text_member(raw, "pub_date")) offer.date = display_date(*date);
  const nlohmann::json* source = &raw;
  if (auto platforms = raw.find("platforms"); platforms != raw.end() && platforms->is_object()) {
    auto key = std::string(kTarget) + "-" + std::string(kArch);
    auto p = platforms->find(key);
    if (p == platforms->end() || !p->is_object())
      return Fail("the release description has no platform " + key);
    source = &*p;
  }
  auto download = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!download || !signature) return Fail("the release description has no url and signature");
  offer.download_url = *download;
  offer.signature = *signature;
  offer.raw = std::move(raw);
  return offer;
}

// The largest download an update may be.
constexpr std::size_t kMaxDownloadBytes = std::size_t{2} << 30;

// The whole file behind `fd`, read from its start; refused past `max_bytes`.
framework::Result<std::string> read_back(int fd, std::size_t max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(std::strerror(errno));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return Fail("larger than " + std::to_string(max_bytes) + " bytes");
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

// libarchive's text for its last error, which it does not always set.
std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

}  // namespace

framework::Result<> extract_archive(std::string_view archive, const fs::path& into) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                  archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return Fail(std::string("cannot open the update archive: ") + archive_error(a.get()));
  std::error_code ec;
  fs::create_directory(into, ec);
  if (ec) return Fail("cannot create the staging folder: " + ec.message());
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      return Fail(std::string("unreadable update archive: ") + archive_error(a.get()));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name == "." || name == "./") continue;
    if (archive_entry_hardlink(entry)) return Fail("archive entry is a hard link: " + name);
    auto path = inside(into, name);
    if (!path) return Fail(path.error());
    const auto type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      fs::create_directories(*path, ec);
      if (ec) return Fail("cannot create " + name + ": " + ec.message());
    } else if (type == AE_IFLNK) {
      std::string target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
      fs::path resolved = (fs::path(name).parent_path() / target).lexically_normal();
      bool escapes = target.empty() || fs::path(target).is_absolute();
      for (const auto& part : resolved) escapes = escapes || part == "..";
      if (escapes) return Fail("archive link points outside the folder: " + name);
      fs::create_directories(path->parent_path(), ec);
      fs::create_symlink(target, *path, ec);
      if (ec) return Fail("cannot create " + name + ": " + ec.message());
    } else if (type == AE_IFREG) {
      fs::create_directories(path->parent_path(), ec);
      auto fd = pelto::files::create_exclusive(*path, mode | 0600);
      if (!fd) return Fail("cannot create " + name + ": " + fd.error().reason());
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while ((rc = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (pelto::files::write_fully(fd->get(),
                                      std::string_view(static_cast<const char*>(block), size)) != 0)
          return Fail("cannot write " + name);
      }
      if (rc != ARCHIVE_EOF)
        return Fail(std::string("unreadable update archive: ") + archive_error(a.get()));
      ::fchmod(fd->get(), mode);
    } else {
      return Fail("archive entry of a refused kind: " + name);
    }
  }
  return {};
}

framework::Result<> download_and_install(const UpdaterOptions& o, const UpdateOffer& offer,
                                         const InstallRequest& request) {
  const fs::path dir = request.install_dir.lexically_normal();
  const fs::path parent = dir.has_filename() ? dir.parent_path() : dir.parent_path().parent_path();
  const std::string base =
      (dir.has_filename() ? dir.filename() : dir.parent_path().filename()).string();
  const fs::path target = parent / base;
  const fs::path download_path = parent / ("." + base + ".download-" + random_suffix());
  const fs::path staging = parent / ("." + base + ".update-" + random_suffix());
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{download_path, staging};

  // Open for reading too: the bytes verified and unpacked are read back through this same
  // descriptor, never by reopening the path, which someone could have replaced meanwhile.
  pelto::files::UniqueFd fd(
      ::open(download_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid())
    return Fail(std::string("cannot create the download file: ") + std::strerror(errno));
  Download d;
  d.to_memory = false;
  d.fd = fd.get();
  d.on_chunk = &request.on_chunk;
  if (auto r = get(request.url, request.headers, o, d); !r) return Fail(r.error());
  if (d.status < 200 || d.status > 299)
    return Fail("the download answered with status " + std::to_string(d.status));
  if (request.on_done) request.on_done();

  auto bytes = read_back(fd.get(), kMaxDownloadBytes);
  if (!bytes) return Fail("cannot read the download: " + bytes.error().message);
  // Nothing is unpacked before the signature verifies with the configured key, and what is
  // unpacked is what was verified.
  if (auto v = verify_minisign(o.public_key, offer.signature, *bytes); !v)
    return Fail("the update's signature is not valid: " + v.error());
  if (auto x = extract_archive(*bytes, staging); !x) return x;
  if (!fs::exists(target)) {
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) return Fail("cannot install the update: " + ec.message());
    return {};
  }
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(),
                RENAME_EXCHANGE) != 0)
    return Fail(std::string("cannot install the update: ") + std::strerror(errno));
  // `staging` now holds the old folder, which the cleanup removes.
  return {};
}

}  // namespace pelto::app::update
