#include "node_runtime/domains/filesystem/filesystem_domain.hpp"

#include "node_runtime/domains/filesystem/fs_mutate.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/filesystem/fs_read_write.hpp"
#include "node_runtime/domains/filesystem/fs_walk.hpp"

namespace pelto::node_runtime::filesystem {

namespace {

// What the user is asked, from the raw parameters: an unreadable path shows as "?".
std::string write_question(const MethodParams& p) { return "Write file: " + p.describe("path"); }
std::string move_question(const MethodParams& p) {
  return "Move: " + p.describe("from") + " \u2192 " + p.describe("to");
}
std::string copy_question(const MethodParams& p) {
  return "Copy: " + p.describe("from") + " \u2192 " + p.describe("to");
}
std::string delete_question(const MethodParams& p) { return "Delete: " + p.describe("path"); }
std::string mkdir_question(const MethodParams& p) {
  return "Create directory: " + p.describe("path");
}

// A call another domain confined (a workspace's file action) is checked against its folders
// alone.
std::shared_ptr<FsPolicyState> confined(const PeerCall& peer) {
  return FsPolicyState::from_allowed_dirs(peer.roots);
}

class FilesystemFactory final : public TableFactory<FsPolicyState> {
 public:
  FilesystemFactory() : TableFactory("filesystem", fs_table()) {}

 protected:
  std::shared_ptr<FsPolicyState> make(DomainLoan loan) const override {
    return loan.paths ? loan.paths : FsPolicyState::from_allowed_dirs({});
  }
  TableHandler<FsPolicyState>::Confine confiner() const override { return confined; }
};

}  // namespace

const CommandTable<FsPolicyState>& fs_table() {
  static const CommandTable<FsPolicyState> rows = {
      {"fs.read", parse_read, fs_read},
      {"fs.write", parse_write, fs_write, write_question},
      {"fs.list", parse_list, fs_list},
      {"fs.stat", parse_path, fs_stat},
      {"fs.tree", parse_tree, fs_tree},
      {"fs.search", parse_search, fs_search},
      {"fs.move", parse_two_paths, fs_move, move_question},
      {"fs.copy", parse_two_paths, fs_copy, copy_question},
      {"fs.delete", parse_path, fs_delete, delete_question},
      {"fs.mkdir", parse_mkdir, fs_mkdir, mkdir_question},
  };
  return rows;
}

std::shared_ptr<const DomainFactory> filesystem_domain() {
  return std::make_shared<FilesystemFactory>();
}

}  // namespace pelto::node_runtime::filesystem
