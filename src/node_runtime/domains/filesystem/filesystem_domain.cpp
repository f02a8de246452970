#include "node_runtime/domains/filesystem/filesystem_domain.hpp"

#include "common/files/files.hpp"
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

class FilesystemFactory final : public TableFactory<FsPolicyState> {
 public:
  explicit FilesystemFactory(std::shared_ptr<FsPolicyState> policy)
      : TableFactory("filesystem", fs_table()), policy_(std::move(policy)) {}

 protected:
  std::shared_ptr<FsPolicyState> make(DomainLoan) const override { return policy_; }

 private:
  std::shared_ptr<FsPolicyState> policy_;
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

std::shared_ptr<const DomainFactory> filesystem_domain(std::shared_ptr<FsPolicyState> policy) {
  if (!policy) policy = load_fs_policy_state(pelto::files::app_data_dir() / "fs_policy.json");
  return std::make_shared<FilesystemFactory>(std::move(policy));
}

}  // namespace pelto::node_runtime::filesystem
