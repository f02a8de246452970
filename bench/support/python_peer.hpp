#pragma once
// A python3 child serving a script that answers one line per request line,
// over two pipes, started once, so that the interpreter's start and its
// imports are not timed.

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_support {

class PythonPeer {
 public:
  PythonPeer(std::string python, std::filesystem::path script)
      : python_(std::move(python)), script_(std::move(script)) {}
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  bool start() {
    if (pid_ > 0) return true;
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return false;
    if (::pipe(from_child) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(python_.c_str(), python_.c_str(), script_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    return in_ && out_;
  }

  // Sends one request line and reads the answer line; false when the child failed.
  bool ask(const std::string& request, std::string& reply) {
    if (std::fprintf(in_, "%s\n", request.c_str()) < 0 || std::fflush(in_) != 0) return false;
    char line[256];
    if (!std::fgets(line, sizeof line, out_)) return false;
    reply = line;
    return true;
  }

  ~PythonPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  std::string python_;
  std::filesystem::path script_;
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

// Writes make.py and serve.py into a fresh directory made from `pattern` (a
// mkdtemp template) and runs make.py there with that directory as its
// argument; on failure `error` says why, `needs` naming what was missing.
inline bool make_with_scripts(std::string pattern, const char* python, const char* make,
                              const char* serve, const char* needs, std::filesystem::path& dir,
                              std::string& error) {
  if (!::mkdtemp(pattern.data())) {
    error = "cannot create a temporary directory";
    return false;
  }
  dir = pattern;
  std::ofstream(dir / "make.py") << make;
  std::ofstream(dir / "serve.py") << serve;
  const auto command =
      fmt::format("{} '{}' '{}' 2>&1", python, (dir / "make.py").string(), dir.string());
  if (std::system(command.c_str()) != 0) {
    error = needs;
    return false;
  }
  return true;
}

}  // namespace bench_support
