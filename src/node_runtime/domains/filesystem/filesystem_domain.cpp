#include "node_runtime/domains/filesystem/filesystem_domain.hpp"

#include "common/files/files.hpp"
#include "node_runtime/domains/filesystem/filesystem_handler.hpp"

namespace pelto::node_runtime::filesystem {

namespace {

class FilesystemFactory final : public DomainFactory {
 public:
  explicit FilesystemFactory(std::shared_ptr<FsPolicyState> policy) : policy_(std::move(policy)) {}

  std::string_view name() const override { return "filesystem"; }
  std::vector<std::string> commands() const override { return fs_methods(); }
  std::shared_ptr<CommandHandler> build(DomainLoan loan) const override {
    return std::make_shared<FilesystemHandler>(std::move(loan.approvals), policy_);
  }

 private:
  std::shared_ptr<FsPolicyState> policy_;
};

}  // namespace

std::shared_ptr<const DomainFactory> filesystem_domain(std::shared_ptr<FsPolicyState> policy) {
  if (!policy) policy = load_fs_policy_state(pelto::files::app_data_dir() / "fs_policy.json");
  return std::make_shared<FilesystemFactory>(std::move(policy));
}

}  // namespace pelto::node_runtime::filesystem
