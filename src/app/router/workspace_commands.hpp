#pragma once
// The pages' commands on project workspaces, file-access policy and transfers that run on the
// asynchronous runtime.

#include "app/router/command_table.hpp"
