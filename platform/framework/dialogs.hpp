#pragma once
// Native dialogs and the per-window resource table, as this machine has them: no window system,
// so each dialog is answered from a script that a test or the page driver queues, and every
// dialog shown is recorded. The dialogs are meant to run on the main thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace pelto::framework {

struct DialogFilter {
  std::string name{};
  std::vector<std::string> extensions{};
  bool operator==(const DialogFilter&) const = default;
};

struct SaveDialog {
  std::string parent{};  // the window's label
  std::optional<std::string> title{};
  std::optional<std::string> file_name{};
  std::optional<std::string> start_folder{};
  std::vector<DialogFilter> filters{};
};

struct OpenDialog {
  std::string parent{};
  std::optional<std::string> file_name{};
  std::optional<std::string> start_folder{};
  std::vector<DialogFilter> filters{};
};

struct MessageDialog {
  std::string parent{};
  std::string title{};
  std::string text{};
  std::string accept{};
  std::string refuse{};
};

struct DialogAnswer {
  // Picked: `value` is a path or a file URL. Closed: the dialog ended without an answer.
  enum class Kind { Picked, Cancelled, Accepted, Refused, Closed };
  Kind kind = Kind::Closed;
  std::string value{};
};

class Dialogs {
 public:
  // The next dialog shown takes the oldest queued answer; with none queued it ends unanswered.
  void queue(DialogAnswer answer);
  DialogAnswer show_save(SaveDialog dialog);
  DialogAnswer show_open(OpenDialog dialog);
  DialogAnswer show_message(MessageDialog dialog);
  std::vector<SaveDialog> shown_save() const;
  std::vector<OpenDialog> shown_open() const;
  std::vector<MessageDialog> shown_messages() const;

 private:
  DialogAnswer next_locked();
  mutable std::mutex mu_;
  std::deque<DialogAnswer> script_;
  std::vector<SaveDialog> saves_;
  std::vector<OpenDialog> opens_;
  std::vector<MessageDialog> messages_;
};

// What a window hands its pages by number. A resource is released (and its clean-up, its
// destructor, runs) when the page closes it or the window goes away, once no running work
// holds it any more.
class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mu_);
    const std::uint32_t rid = next_++;
    entries_.emplace(rid, Entry{std::type_index(typeid(T)), std::move(resource)});
    return rid;
  }
  // Null for an unknown id or one of another kind.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.kind != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  template <class T>
  std::vector<std::shared_ptr<T>> all() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<T>> out;
    for (const auto& [_, e] : entries_) {
      if (e.kind == std::type_index(typeid(T))) out.push_back(std::static_pointer_cast<T>(e.value));
    }
    return out;
  }
  bool close(std::uint32_t rid);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::type_index kind;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mu_;
  std::map<std::uint32_t, Entry> entries_;
  std::uint32_t next_ = 1;
};

}  // namespace pelto::framework
