#pragma once
// Native dialogs and the per-window resource table, as this machine has them: no window system,
// so each dialog is answered from a script that a test queues, or, while dialogs are held, by
// whoever plays the user (the page channel's "dialog" verb); every dialog shown is recorded.
// The dialogs are meant to be shown on the main thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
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

// A dialog as it was shown, for whoever answers it.
using ShownDialog = std::variant<SaveDialog, OpenDialog, MessageDialog>;
using DialogReply = std::function<void(DialogAnswer)>;

class Dialogs {
 public:
  ~Dialogs();

  // The next dialog shown takes the oldest queued answer. With none queued it takes a waiting
  // answer (answer_showing); failing that it ends unanswered at once, unless dialogs are held,
  // when it stays showing until answered or closed.
  void queue(DialogAnswer answer);
  // Held dialogs wait for an answer_showing, as a real panel waits for the user.
  void hold_unanswered(bool hold);
  // Shows the dialog; `reply` runs once with its answer, on the thread that answers it.
  void show_save(SaveDialog dialog, DialogReply reply);
  void show_open(OpenDialog dialog, DialogReply reply);
  void show_message(MessageDialog dialog, DialogReply reply);
  // Answers the oldest dialog showing, or else the next one shown; `answered` runs once with
  // the dialog that took the answer, or with nothing when the dialogs close first.
  void answer_showing(DialogAnswer answer,
                      std::function<void(std::optional<ShownDialog>)> answered);
  // Ends every held dialog unanswered, drops the waiting answers and holds no more (the
  // application quits).
  void close_all();

  std::vector<SaveDialog> shown_save() const;
  std::vector<OpenDialog> shown_open() const;
  std::vector<MessageDialog> shown_messages() const;

 private:
  struct Showing {
    ShownDialog dialog;
    DialogReply reply;
  };
  struct Waiting {
    DialogAnswer answer;
    std::function<void(std::optional<ShownDialog>)> answered;
  };
  void show(ShownDialog dialog, DialogReply reply);
  mutable std::mutex mu_;
  bool hold_ = false;
  std::deque<DialogAnswer> script_;
  std::deque<Showing> showing_;
  std::deque<Waiting> waiting_;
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
