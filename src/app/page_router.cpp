#include "app/page_router.hpp"

namespace pelto::app {

bool route_page_command(framework::App&, framework::Invoke&) { return false; }

}  // namespace pelto::app
