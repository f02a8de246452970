#include "node_runtime/domains/screen/screen_domain.hpp"

#include "node_runtime/domains/screen/screen_capture.hpp"

namespace pelto::node_runtime::screen {

namespace {

class ScreenFactory final : public TableFactory<ScreenDomain> {
 public:
  explicit ScreenFactory(std::shared_ptr<desktop::Permissions> permissions)
      : TableFactory("screen", screen_table()), permissions_(std::move(permissions)) {}

 protected:
  std::shared_ptr<ScreenDomain> make(DomainLoan loan) const override {
    return std::make_shared<ScreenDomain>(ScreenDomain{std::move(loan.platform), permissions_});
  }

 private:
  std::shared_ptr<desktop::Permissions> permissions_;
};

}  // namespace

const CommandTable<ScreenDomain>& screen_table() {
  static const CommandTable<ScreenDomain> rows = {
      {"screen.record", parse_record, record},
      {"screen.screenshot", parse_screenshot, screenshot},
      {"screen.checkDeps", no_params, check_deps},
  };
  return rows;
}

std::shared_ptr<const DomainFactory> screen_domain(
    std::shared_ptr<desktop::Permissions> permissions) {
  return std::make_shared<ScreenFactory>(std::move(permissions));
}

}  // namespace pelto::node_runtime::screen
