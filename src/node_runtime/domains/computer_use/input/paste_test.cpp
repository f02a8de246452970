// Text entry by paste over a pasteboard of the test's own and a scene whose focused field takes
// Command+V: what is saved and put back, the text item's markers, and when nothing is typed.

#include "node_runtime/domains/computer_use/input/paste.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"
#include "tests/support/scenes/command_home.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using desktop::PasteboardItem;
using desktop::PasteboardObject;
using nlohmann::json;
namespace fs = std::filesystem;

// The macOS adapter with its interaction lease in the test's own folder; a test may make the
// key press fail.
class PasteAdapter final : public tendril::macos::MacosAdapter {
 public:
  PasteAdapter(const tendril::macos::Fixture& f, fs::path runtime,
               std::shared_ptr<desktop::Pasteboard> board)
      : MacosAdapter(f.desktop, desktop::system_process_table()),
        runtime_(std::move(runtime)),
        board_(std::move(board)) {}
  // The test's own pasteboard for the process's.
  tendril::AdapterResult<std::shared_ptr<tendril::GeneralPasteboard>> general_pasteboard()
      const override {
    return pasteboard_calls(board_);
  }
  tendril::AdapterResult<tendril::InteractionLease> inherited_interaction_lease(
      tendril::Deadline d) const override {
    return tendril::acquire_interaction_lease_in(runtime_, std::nullopt, d);
  }
  tendril::AdapterResult<tendril::DispatchOutcome> perform_element_action(
      const tendril::DispatchRequest& request, tendril::Deadline d) const override {
    if (refuse) return std::unexpected(*refuse);
    return MacosAdapter::perform_element_action(request, d);
  }
  std::optional<tendril::AdapterError> refuse;

 private:
  fs::path runtime_;
  std::shared_ptr<desktop::Pasteboard> board_;
};

json note_scene() {
  return {{"applications",
           {{{"name", "Notes"},
             {"frontmost", true},
             {"windows",
              {{{"number", 2},
                {"title", "Note"},
                {"bounds", {0, 0, 400, 300}},
                {"tree",
                 {{"children",
                   {{{"key", "body"},
                     {"role", "AXTextField"},
                     {"value", ""},
                     {"focused", true},
                     {"frame", {10, 10, 300, 20}}}}}}}}}}}}}};
}

struct Paste : tendril::macos::CommandHome {
  Paste() : f(tendril::macos::scene_of(note_scene())), adapter(f, runtime(), board) {
    f.desktop->use_pasteboard(board);
  }
  std::string field() const {
    auto v = f.desktop->attribute("body", "AXValue");
    auto* text = v ? std::get_if<std::u16string>(&v->v) : nullptr;
    return text ? desktop::from_utf16(*text) : "<none>";
  }
  std::size_t keys() const {
    std::size_t n = 0;
    for (const auto& e : f.desktop->events()) n += e.type == desktop::InputEvent::Type::KeyDown;
    return n;
  }
  NodeResult<void> paste(std::string_view text) { return paste_text(adapter, text); }
  std::string error_of(const NodeResult<void>& r) { return r ? "succeeded" : r.error().message(); }

  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed{clock};
  tendril::macos::Fixture f;
  std::shared_ptr<desktop::Pasteboard> board = std::make_shared<desktop::Pasteboard>();
  PasteAdapter adapter;
};

const std::string kBinary("\x89PNG\0\xff", 6);

std::vector<PasteboardObject> users_items() {
  return {PasteboardObject{{{"public.utf8-plain-text", "old text"},
                            {"public.html", "<b>old</b>"},
                            {"public.png", kBinary}}},
          PasteboardObject{{{"public.url", "https://example.test/"}}}};
}

TEST(PasteText, TypesTheTextAndPutsEveryItemBackInTypeOrder) {
  Paste p;
  ASSERT_TRUE(p.board->write_objects(users_items()));
  std::vector<PasteboardItem> during;
  p.board->set_step_hook([&](std::string_view call, int earlier) {
    if (call == "clearContents" && earlier == 0) during = p.board->items();
  });
  auto done = p.paste("héllo");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(p.field(), "héllo");
  EXPECT_EQ(p.board->objects(), users_items());
  EXPECT_EQ(p.board->object_data(0, "public.png"), kBinary);
  // What was pasted: the text alone, marked private, kept on this computer.
  std::vector<std::pair<std::string, std::string>> pasted;
  for (const auto& e : during) pasted.emplace_back(e.type, e.data);
  EXPECT_EQ(pasted, (std::vector<std::pair<std::string, std::string>>{
                        {"public.utf8-plain-text", "héllo"},
                        {"org.nspasteboard.ConcealedType", ""},
                        {"org.nspasteboard.TransientType", ""},
                        {"org.nspasteboard.AutoGeneratedType", ""}}));
  EXPECT_EQ(p.board->preparations(), std::vector<std::uint64_t>{1});
}

TEST(PasteText, AnEmptyPasteboardStaysEmpty) {
  Paste p;
  ASSERT_TRUE(p.paste("abc"));
  EXPECT_EQ(p.field(), "abc");
  EXPECT_TRUE(p.board->objects().empty());
}

TEST(PasteText, NothingIsTypedWhenThePasteboardCannotBeSavedWhole) {
  {
    Paste p;
    ASSERT_TRUE(p.board->write_objects(users_items()));
    auto faults = p.board->faults();
    faults.unreadable_types = {"public.html"};
    p.board->set_faults(faults);
    const auto count = p.board->change_count();
    EXPECT_EQ(p.error_of(p.paste("x")),
              "Clipboard paste: cannot preserve every format; no input sent");
    EXPECT_EQ(p.keys(), 0u);
    EXPECT_EQ(p.board->change_count(), count);
    EXPECT_EQ(p.board->objects(), users_items());
  }
  {
    // A clipboard manager writes once every type has been read, before the count is checked.
    Paste p;
    ASSERT_TRUE(p.board->write_objects(users_items()));
    p.board->set_step_hook([&](std::string_view call, int earlier) {
      if (call == "changeCount" && earlier == 1)
        p.board->replace_contents({{"public.utf8-plain-text", "manager"}});
    });
    EXPECT_EQ(p.error_of(p.paste("x")), "Clipboard paste: changed while saving; no input sent");
    EXPECT_EQ(p.keys(), 0u);
    EXPECT_EQ(p.field(), "");
    EXPECT_EQ(p.board->items(),
              (std::vector<PasteboardItem>{{"public.utf8-plain-text", "manager"}}));
  }
}

TEST(PasteText, AWriterAfterThePasteKeepsItsContents) {
  Paste p;
  pelto::log::Capture log;
  ASSERT_TRUE(p.board->write_objects(users_items()));
  // The fourth count read is the one after the settle time.
  p.board->set_step_hook([&](std::string_view call, int earlier) {
    if (call == "changeCount" && earlier == 3)
      p.board->replace_contents({{"public.utf8-plain-text", "copied elsewhere"}});
  });
  ASSERT_TRUE(p.paste("typed"));
  EXPECT_EQ(p.field(), "typed");
  EXPECT_EQ(p.board->items(),
            (std::vector<PasteboardItem>{{"public.utf8-plain-text", "copied elsewhere"}}));
  EXPECT_TRUE(
      log.contains("[cu/type] clipboard changed externally after paste; retaining new contents"));
}

TEST(PasteText, ARestoreThatFailsOrAFailedPressIsReportedOnce) {
  {
    Paste p;
    ASSERT_TRUE(p.board->write_objects(users_items()));
    p.board->set_step_hook([&](std::string_view call, int earlier) {
      if (call == "clearContents" && earlier == 0) {
        auto faults = p.board->faults();
        faults.refuse_writes = true;
        p.board->set_faults(faults);
      }
    });
    EXPECT_EQ(
        p.error_of(p.paste("typed")),
        "DELIVERY_UNCERTAIN: paste attempted once; clipboard restore failed: Clipboard paste: "
        "writeObjects failed; paste result: Ok(())");
    EXPECT_EQ(p.field(), "typed");
  }
  {
    Paste p;
    ASSERT_TRUE(p.board->write_objects(users_items()));
    auto refusal = tendril::adapter_error(tendril::ErrorCode::ActionFailed, "posted, unconfirmed");
    refusal.delivery = tendril::DispatchDisposition::DeliveryUncertain;
    p.adapter.refuse = refusal;
    const auto expected = map_delivery_outcome(refusal);
    auto r = p.paste("typed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
    EXPECT_TRUE(r.error().message().starts_with("DELIVERY_UNCERTAIN: the accessibility action"));
    EXPECT_EQ(p.board->objects(), users_items());
  }
  {
    // The text cannot be written: the cleared pasteboard is put back, nothing is typed.
    Paste p;
    ASSERT_TRUE(p.board->write_objects(users_items()));
    p.board->set_step_hook([&](std::string_view call, int earlier) {
      if (call == "writeObjects" && earlier == 0) {
        auto faults = p.board->faults();
        faults.refuse_writes = true;
        p.board->set_faults(faults);
      } else if (call == "writeObjects" && earlier == 1) {
        auto faults = p.board->faults();
        faults.refuse_writes = false;
        p.board->set_faults(faults);
      }
    });
    EXPECT_EQ(p.error_of(p.paste("typed")), "Clipboard paste: writeObjects failed");
    EXPECT_EQ(p.keys(), 0u);
    EXPECT_EQ(p.board->objects(), users_items());
  }
}

TEST(PasteText, ARuntimeTaskPastesOnTheMainThroughTheProcessPasteboard) {
  tendril::macos::CommandHome home;
  tendril::macos::Fixture f(tendril::macos::scene_of(note_scene()));
  auto board = desktop::simulated_pasteboard();
  board->replace_contents({{"public.utf8-plain-text", "kept"}});
  auto app = std::make_shared<RecordingAppHandle>();
  std::jthread main_thread([&](std::stop_token stop) { app->serve_main(stop); });
  std::thread::id pasted_on;
  board->set_step_hook([&](std::string_view call, int earlier) {
    if (call == "prepareForNewContents" && earlier == 0) pasted_on = std::this_thread::get_id();
  });
  pelto::async::Runtime rt{1};
  auto done = rt.block_on(paste_text_on_main(app, "from a task"));
  board->set_step_hook(nullptr);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(pasted_on, main_thread.get_id());
  auto v = f.desktop->attribute("body", "AXValue");
  EXPECT_EQ(v, (desktop::AxValue{desktop::to_utf16("from a task")}));
  EXPECT_EQ(board->items(), (std::vector<PasteboardItem>{{"public.utf8-plain-text", "kept"}}));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
