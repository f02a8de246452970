#include "tendril/macos/input/display_input.hpp"

#include <utility>

#include "platform/desktop/system/input_engine.hpp"

namespace tendril::macos {

namespace {

AdapterResult<void> passed_on(const dt::DesktopResult<void>& done) {
  if (done) return {};
  return std::unexpected(message_error(done.error().message));
}

dt::InputEngine::Button engine_button(DisplayInput::Button button) {
  return button == DisplayInput::Button::Left ? dt::InputEngine::Button::Left
                                              : dt::InputEngine::Button::Right;
}

dt::InputEngine::Direction engine_direction(DisplayInput::Direction direction) {
  using D = DisplayInput::Direction;
  switch (direction) {
    case D::Up:
      return dt::InputEngine::Direction::Up;
    case D::Down:
      return dt::InputEngine::Direction::Down;
    case D::Left:
      return dt::InputEngine::Direction::Left;
    case D::Right:
      return dt::InputEngine::Direction::Right;
  }
  return dt::InputEngine::Direction::Down;
}

class EngineInput final : public DisplayInput {
 public:
  explicit EngineInput(dt::InputEngine engine) : engine_(std::move(engine)) {}
  std::size_t width_points() const override { return engine_.width_points(); }
  std::size_t height_points() const override { return engine_.height_points(); }
  double pixels_per_point() const override { return engine_.pixels_per_point(); }
  std::optional<std::string> key_for(std::string_view name) const override {
    return engine_.key_for(name);
  }
  std::optional<std::uint16_t> key_code(std::string_view name) const override {
    return engine_.key_code(name);
  }
  Point pointer() const override {
    const auto at = engine_.device().pointer();
    return {at.x, at.y};
  }
  AdapterResult<void> move_to(std::int32_t x, std::int32_t y) override {
    return passed_on(engine_.move_to(x, y));
  }
  AdapterResult<void> click(Button button) override {
    return passed_on(engine_.click(engine_button(button)));
  }
  AdapterResult<void> double_click() override { return passed_on(engine_.double_click()); }
  AdapterResult<void> scroll(Direction direction, std::uint32_t units) override {
    return passed_on(engine_.scroll(engine_direction(direction), units));
  }
  AdapterResult<void> key_down(std::string_view name) override {
    return passed_on(engine_.key_down(name));
  }
  AdapterResult<void> key_up(std::string_view name) override {
    return passed_on(engine_.key_up(name));
  }
  AdapterResult<void> drag_to(std::int32_t x, std::int32_t y) override {
    return passed_on(engine_.drag_to(x, y));
  }

 private:
  dt::InputEngine engine_;
};

class BoardCalls final : public GeneralPasteboard {
 public:
  explicit BoardCalls(std::shared_ptr<dt::Pasteboard> board) : board_(std::move(board)) {}
  std::int64_t change_count() override { return board_->change_count(); }
  std::vector<std::vector<std::string>> item_types() override {
    std::vector<std::vector<std::string>> out;
    for (const auto& object : board_->objects()) {
      auto& types = out.emplace_back();
      for (const auto& entry : object.types) types.push_back(entry.type);
    }
    return out;
  }
  std::optional<std::string> item_data(std::size_t item, std::string_view type) override {
    return board_->object_data(item, type);
  }
  void prepare_for_new_contents(bool current_host_only) override {
    board_->prepare_for_new_contents(current_host_only ? dt::kPasteboardCurrentHostOnly : 0);
  }
  bool write_items(std::vector<PasteboardItem> items) override {
    std::vector<dt::PasteboardObject> objects;
    objects.reserve(items.size());
    for (auto& item : items) {
      auto& object = objects.emplace_back();
      for (auto& entry : item.entries)
        object.types.push_back({std::move(entry.type), std::move(entry.data)});
    }
    return board_->write_objects(std::move(objects));
  }
  void clear() override { board_->clear_contents(); }

 private:
  std::shared_ptr<dt::Pasteboard> board_;
};

}  // namespace

AdapterResult<std::unique_ptr<DisplayInput>> open_display_input(dt::DisplayServices& displays,
                                                                dt::InputDevice& input) {
  // Aliasing pointers that own nothing: the engine borrows the faces.
  auto engine = dt::InputEngine::create(
      std::shared_ptr<dt::DisplayServices>(std::shared_ptr<dt::DisplayServices>(), &displays),
      std::shared_ptr<dt::InputDevice>(std::shared_ptr<dt::InputDevice>(), &input));
  if (!engine) return std::unexpected(message_error(engine.error().message));
  return std::make_unique<EngineInput>(std::move(*engine));
}

UserInputState read_user_input_state(const Platform& p) {
  UserInputState state;
  state.screen_locked = p.desktop.session_screen_locked();
  state.seconds_since_input = p.desktop.seconds_since_last_input();
  state.seconds_since_own_input = p.desktop.seconds_since_own_input();
  return state;
}

AdapterResult<std::shared_ptr<GeneralPasteboard>> general_pasteboard_over(
    std::shared_ptr<dt::Pasteboard> board) {
  if (!board) return std::unexpected(message_error("the general pasteboard is unavailable"));
  return std::make_shared<BoardCalls>(std::move(board));
}

}  // namespace tendril::macos
