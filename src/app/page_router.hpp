#pragma once
// The handler of the pages' commands.

#include "platform/framework/app.hpp"

namespace pelto::app {

// Takes over the calls it knows and answers them; gives false for any other command, which
// the framework then fails with "Command <name> not found". No command is served yet.
bool route_page_command(framework::App& app, framework::Invoke& call);

}  // namespace pelto::app
