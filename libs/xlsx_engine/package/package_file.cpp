#include "xlsx_engine/package/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace xlsx_engine {

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

EngineError errno_error(int code) {
  return io_error_to_engine_error(std::error_code(code, std::system_category()));
}

}  // namespace

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

EngineResult<SharedPackageFile> open_package_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(errno_error(code));
  }
  std::string canonical = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    canonical = resolved;
    std::free(resolved);
  }
  return std::make_shared<const PackageFile>(fd, std::move(canonical), identity_of(st));
}

std::optional<FileIdentity> identity_of_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace xlsx_engine
