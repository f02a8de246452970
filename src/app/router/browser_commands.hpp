#pragma once
// The pages' browser commands: the browser link's status, browser-runtime calls and their
// cancellation, extension management calls, and the pages' answers to bridge requests.

#include "app/router/command_table.hpp"
