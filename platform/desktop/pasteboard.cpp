#include "platform/desktop/pasteboard.hpp"

namespace pelto::desktop {

std::int64_t Pasteboard::change_count() const {
  std::lock_guard lock(mu_);
  return change_count_;
}

std::int64_t Pasteboard::clear_contents() {
  std::lock_guard lock(mu_);
  items_.clear();
  return ++change_count_;
}

void Pasteboard::set_data(std::string_view type, std::string data) {
  std::lock_guard lock(mu_);
  for (auto& item : items_) {
    if (item.type == type) {
      item.data = std::move(data);
      return;
    }
  }
  items_.push_back({std::string(type), std::move(data)});
}

std::optional<std::string> Pasteboard::data(std::string_view type) const {
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (item.type == type) return item.data;
  }
  return std::nullopt;
}

std::vector<PasteboardItem> Pasteboard::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void Pasteboard::set_faults(PasteboardFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

PasteboardFaults Pasteboard::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::shared_ptr<Pasteboard> simulated_pasteboard() {
  static const auto board = std::make_shared<Pasteboard>();
  return board;
}

}  // namespace pelto::desktop
