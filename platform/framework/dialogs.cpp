#include "platform/framework/dialogs.hpp"

namespace pelto::framework {

void Dialogs::queue(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

DialogAnswer Dialogs::next_locked() {
  if (script_.empty()) return {};
  auto answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

DialogAnswer Dialogs::show_save(SaveDialog dialog) {
  std::lock_guard lock(mu_);
  saves_.push_back(std::move(dialog));
  return next_locked();
}

DialogAnswer Dialogs::show_open(OpenDialog dialog) {
  std::lock_guard lock(mu_);
  opens_.push_back(std::move(dialog));
  return next_locked();
}

DialogAnswer Dialogs::show_message(MessageDialog dialog) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(dialog));
  return next_locked();
}

std::vector<SaveDialog> Dialogs::shown_save() const {
  std::lock_guard lock(mu_);
  return saves_;
}

std::vector<OpenDialog> Dialogs::shown_open() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<MessageDialog> Dialogs::shown_messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<void> released;
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return false;
  released = std::move(it->second.value);
  entries_.erase(it);
  return true;
}

void ResourceTable::clear() {
  std::map<std::uint32_t, Entry> released;
  {
    std::lock_guard lock(mu_);
    released.swap(entries_);
  }
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pelto::framework
