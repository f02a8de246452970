#include "platform/desktop/simulated/simulated_services.hpp"

#include "platform/desktop/scene/scene.hpp"

namespace pelto::desktop {

namespace {

// A stand-in kept in a store in the scene's folder when PELTO_DESKTOP_SCENE names one, which
// the processes started from the same scene share; in memory otherwise.
template <class Service>
std::shared_ptr<Service> kept_beside_the_scene() {
  const auto scene = scene_file();
  return scene ? std::make_shared<Service>(scene->parent_path()) : std::make_shared<Service>();
}

}  // namespace

std::shared_ptr<SimulatedNotificationCenter> simulated_notification_center() {
  static const auto center = std::make_shared<SimulatedNotificationCenter>();
  return center;
}

std::shared_ptr<SimulatedPermissions> simulated_permissions() {
  static const auto permissions = kept_beside_the_scene<SimulatedPermissions>();
  return permissions;
}

std::shared_ptr<Pasteboard> simulated_pasteboard() {
  static const auto board = kept_beside_the_scene<Pasteboard>();
  return board;
}

}  // namespace pelto::desktop
