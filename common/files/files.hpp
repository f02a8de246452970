#pragma once
// The one way anything writes to the disk: owned descriptors, private temporary names,
// exclusive creation, whole writes, atomic replacement, fsync of file and folder and
// folder creation, all through an Env a test can swap for one that fails chosen calls.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelto::files {

class Dir;

struct FileError {
  int code = 0;  // errno, or 0 when the refusal is ours
  std::string message;

  // The system's text for `code` ("Permission denied"), or the message when the refusal is ours.
  std::string reason() const;
};

template <class T = void>
using Result = std::expected<T, FileError>;

// An owned descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, closed on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Nothing, with errno set, when the system refuses one.
std::optional<Pipe> make_pipe();

// The system calls the readers and writers make. Each returns what the call returns and sets
// errno when it fails. A test hands a writer a FaultyEnv (faulty_env.hpp) to make chosen calls
// fail, or installs one for the whole process with ScopedEnv. Every call may block, so in test
// builds each aborts on a runtime thread (common/async/blocking_check.hpp).
class Env {
 public:
  virtual ~Env() = default;

  virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* data, std::size_t size);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  // Closes the descriptor whatever it returns.
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int symlink(const std::filesystem::path& target, const std::filesystem::path& path);
  virtual int unlink(const std::filesystem::path& path);
  virtual int mkdir(const std::filesystem::path& path, mode_t mode);
  virtual int chmod(const std::filesystem::path& path, mode_t mode);
  // std::filesystem::create_directories with its error codes.
  virtual void create_directories(const std::filesystem::path& dir, std::error_code& ec);

  // The same calls relative to an open folder (AT_FDCWD for the working directory); a
  // FaultyEnv counts each as the call it stands for.
  virtual int openat(int dir, const std::filesystem::path& name, int flags, mode_t mode);
  // Opens `relative` below the folder `dir` without leaving it and without following a
  // symbolic link on any component (dir.hpp); counted as an open.
  virtual int open_beneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode);
  virtual int renameat(int from_dir, const std::filesystem::path& from, int to_dir,
                       const std::filesystem::path& to);
  virtual int linkat(int from_dir, const std::filesystem::path& from, int to_dir,
                     const std::filesystem::path& to);
  virtual int unlinkat(int dir, const std::filesystem::path& name, int flags);
  virtual int mkdirat(int dir, const std::filesystem::path& name, mode_t mode);
  virtual int symlinkat(const std::filesystem::path& target, int dir,
                        const std::filesystem::path& name);

  // The Env used where none is handed over: the system's calls, unless a test has installed
  // another with ScopedEnv.
  static Env& real();
};

// Installs `env` as Env::real() for the whole process until the guard ends (a test's disk
// that fails or stalls under everything the process writes). Guards nest; the env must
// outlive every call that reached it.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// Writes every byte to `fd`, going on after interrupted and short writes; 0, or the
// errno of the write that failed (EIO for one that takes no bytes).
int write_fully(int fd, std::string_view bytes, Env& env = Env::real());

// Flushes the file to stable storage (F_FULLFSYNC where the system has it), retrying after
// an interruption; 0 or the errno.
int sync_fd(int fd, Env& env = Env::real());

// Flushes the directory itself, so that a file created or renamed in it survives a crash.
// `follow_link` false refuses a directory reached through a symbolic link.
Result<void> sync_dir(const std::filesystem::path& dir, Env& env = Env::real(),
                      bool follow_link = true);

// A fresh name beside `target` that no one can guess: "." + its name + "." + 16 lower-case
// hexadecimal digits + ".tmp".
std::filesystem::path temp_path_beside(const std::filesystem::path& target);
// True for a name temp_path_beside makes, so leftovers of a crashed writer can be found.
bool is_temp_name(std::string_view name);

// Creates `path` for writing, exclusively: never follows a link, never opens anything that
// exists. With `exact_mode` the file gets `mode` whatever the umask; otherwise the umask
// narrows it, as for any new file.
Result<UniqueFd> create_exclusive(const std::filesystem::path& path, mode_t mode,
                                  Env& env = Env::real(), bool exact_mode = true);

// Opens `path` for appending, creating it with `mode` (narrowed by the umask) when it is
// missing; never through a link at the last component, never blocking on a FIFO, and only
// a regular file with a single link (see open_for_write in dir.hpp). `exclusive` refuses an
// existing file.
Result<UniqueFd> open_append(const std::filesystem::path& path, mode_t mode, Env& env = Env::real(),
                             bool exclusive = false);

// Gives the open file the permission bits of `existing`, and its owner and group where
// the process may set them (trying is harmless where it may not).
Result<void> keep_mode_and_owner(int fd, const struct stat& existing, Env& env = Env::real());

// A file being written under a private temporary name beside its target. It becomes the
// target only through a commit; dropped, it is closed and removed.
class TempFile {
 public:
  // Creates it exclusively (see create_exclusive), passing over names that are taken.
  static Result<TempFile> create(const std::filesystem::path& target, mode_t mode,
                                 Env& env = Env::real(), bool exact_mode = true);
  // The same beside the entry `name` of the open folder `dir`: the temporary is created,
  // committed and removed through the folder's descriptor, so it stays in that folder
  // whatever is renamed or swapped on the path that led to it.
  static Result<TempFile> create_in(const Dir& dir, const std::filesystem::path& name, mode_t mode,
                                    Env& env = Env::real(), bool exact_mode = true);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  // Where it is, for messages (the folder's path joined with the name for create_in).
  const std::filesystem::path& path() const { return path_; }

  Result<void> write(std::string_view bytes);
  Result<void> set_mode(mode_t mode);
  Result<void> sync();
  Result<void> close();
  // Renames it over the target (closing it first when still open).
  Result<void> replace_target();
  // Links it at the target, which must not exist (of two racing writers exactly one wins),
  // then drops the temporary name.
  Result<void> link_as_target();

 private:
  // `target` and `name` are looked up in `dir` (the working directory when it is null);
  // `path` and `shown_target` are what messages show.
  TempFile(std::shared_ptr<const UniqueFd> dir, std::filesystem::path target,
           std::filesystem::path name, std::filesystem::path path,
           std::filesystem::path shown_target, UniqueFd fd, Env& env);
  static Result<TempFile> create_at(std::shared_ptr<const UniqueFd> dir,
                                    const std::filesystem::path& target,
                                    const std::filesystem::path& shown_target, mode_t mode,
                                    Env& env, bool exact_mode);
  int dir_fd() const;
  // Closes it and removes it unless it was committed.
  void discard();

  std::shared_ptr<const UniqueFd> dir_;
  std::filesystem::path target_;
  std::filesystem::path name_;
  std::filesystem::path path_;
  std::filesystem::path shown_target_;
  UniqueFd fd_;
  Env* env_;
  bool live_ = true;  // the temporary name still exists
};

// Replaces `path` with `bytes` so that a crash leaves either the old or the new
// contents: a temporary file in the same directory (created exclusively), fsync,
// rename over the target, fsync of the directory. The file gets `mode`.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          mode_t mode = 0644, Env& env = Env::real());

// write_atomic with mode 0600, for files that hold secrets: the folder is resolved once
// (links on the way to it are followed) and a symbolic link at the file's own name is refused.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes,
                           Env& env = Env::real());

// Creates a new file exclusively (never follows or replaces anything) and writes it.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0600, Env& env = Env::real());

// Reads a whole regular file, refusing one larger than `max_bytes`.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                 Env& env = Env::real());

// The process's file-creation mask, read without changing it (setting the mask to read it
// leaves the files other threads create meanwhile unmasked): the "Umask:" line of
// /proc/self/status, read once. Where the kernel does not show it, kUnknownUmask, so that no
// file is made more open than its owner asked for.
inline constexpr mode_t kUnknownUmask = 077;
mode_t process_umask();
// The mask as the kernel shows it now, or none. Never waits on a disk.
std::optional<mode_t> read_process_umask();
// The mask of a /proc/<pid>/status text's "Umask:" line, or none when it has none.
std::optional<mode_t> umask_from_status(std::string_view status);

// Creates `dir` and missing parents, as mkdir -p does (new folders get 0777 less the umask).
Result<void> ensure_dir(const std::filesystem::path& dir, Env& env = Env::real());
// The same, and `dir` itself gets `mode`, even when it already existed, so a private
// directory stays private.
Result<void> ensure_dir(const std::filesystem::path& dir, mode_t mode, Env& env = Env::real());

// True when `path` is `base` or lies below it, compared component by component ("/a/bc" is
// not below "/a/b"); empty and "." components do not count. Nothing is resolved.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The application-data directory. PELTO_DATA_DIR overrides it (tests and users);
// otherwise HOME (or the user database's home) joined with
// "Library/Application Support/pelto-ai-studio", or "/tmp/pelto-ai-studio" without a home.
// Only computes the path; callers create what they need below it.
std::filesystem::path app_data_dir();

inline constexpr std::string_view kDataDirVariable = "PELTO_DATA_DIR";

// The application-data folder and every folder in it hold the user's settings, logs and
// secrets: they are the owner's alone, and so are the settings and log files in them.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

}  // namespace pelto::files
