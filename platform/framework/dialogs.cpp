#include "platform/framework/dialogs.hpp"

#include <type_traits>

namespace pelto::framework {

Dialogs::~Dialogs() { close_all(); }

void Dialogs::queue(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

void Dialogs::hold_unanswered(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

void Dialogs::show(ShownDialog dialog, DialogReply reply) {
  std::optional<DialogAnswer> answer;
  std::function<void(std::optional<ShownDialog>)> answered;
  {
    std::lock_guard lock(mu_);
    std::visit(
        [this](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, SaveDialog>) saves_.push_back(d);
          if constexpr (std::is_same_v<D, OpenDialog>) opens_.push_back(d);
          if constexpr (std::is_same_v<D, MessageDialog>) messages_.push_back(d);
        },
        dialog);
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else if (!waiting_.empty()) {
      answer = std::move(waiting_.front().answer);
      answered = std::move(waiting_.front().answered);
      waiting_.pop_front();
    } else if (hold_) {
      showing_.push_back({dialog, std::move(reply)});
      return;
    } else {
      answer = DialogAnswer{};
    }
  }
  if (answered) answered(dialog);
  if (reply) reply(std::move(*answer));
}

void Dialogs::show_save(SaveDialog dialog, DialogReply reply) {
  show(std::move(dialog), std::move(reply));
}

void Dialogs::show_open(OpenDialog dialog, DialogReply reply) {
  show(std::move(dialog), std::move(reply));
}

void Dialogs::show_message(MessageDialog dialog, DialogReply reply) {
  show(std::move(dialog), std::move(reply));
}

void Dialogs::answer_showing(DialogAnswer answer,
                             std::function<void(std::optional<ShownDialog>)> answered) {
  std::optional<Showing> showing;
  {
    std::lock_guard lock(mu_);
    if (showing_.empty()) {
      waiting_.push_back({std::move(answer), std::move(answered)});
      return;
    }
    showing = std::move(showing_.front());
    showing_.pop_front();
  }
  if (answered) answered(showing->dialog);
  if (showing->reply) showing->reply(std::move(answer));
}

void Dialogs::close_all() {
  std::deque<Showing> showing;
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    // A dialog shown after this has no one to answer it either.
    hold_ = false;
    showing.swap(showing_);
    waiting.swap(waiting_);
  }
  for (auto& s : showing) {
    if (s.reply) s.reply(DialogAnswer{});
  }
  for (auto& w : waiting) {
    if (w.answered) w.answered(std::nullopt);
  }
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
