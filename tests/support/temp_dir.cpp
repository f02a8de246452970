#include "tests/support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/fixture_builder.hpp"

namespace pelto::test {
namespace fs = std::filesystem;

namespace {

// Tests sometimes take write or search rights away to provoke errors; give them
// back so removal can reach every entry.
void restore_rights(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) restore_rights(it->path());
  }
}

}  // namespace

TempDir::TempDir()
    : TempDir([] {
        const char* base = std::getenv("TMPDIR");
        return fs::path((base && *base) ? base : "/tmp");
      }()) {}

TempDir::TempDir(const fs::path& parent) {
  const std::string templ = (parent / "pelto-test-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << templ << "): " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() { remove(); }

std::optional<TempDir> temp_dir_on_other_file_system(const fs::path& near, std::string& why) {
  struct stat here{};
  struct stat there{};
  const fs::path shm = "/dev/shm";
  if (::stat(near.c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
      ::access(shm.c_str(), W_OK) != 0) {
    why = "no writable /dev/shm";
    return std::nullopt;
  }
  if (here.st_dev == there.st_dev) {
    why = "/dev/shm is on the same file system as " + near.string();
    return std::nullopt;
  }
  return TempDir(shm);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  restore_rights(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

fs::path TempDir::write(std::string_view relpath, std::string_view bytes) const {
  fs::path full = path_ / relpath;
  write_file(full, bytes);
  return full;
}

std::string TempDir::read(std::string_view relpath) const {
  fs::path full = path_ / relpath;
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << full;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

bool TempDir::exists(std::string_view relpath) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path_ / relpath, ec));
}

}  // namespace pelto::test
