#pragma once
// The page request handler's built-in documents: the HTML preview and mini-app runtime shells.

#include "app/proxy/proxy_router.hpp"

namespace pelto::app::proxy {

BuiltinDocuments shell_builtin_documents();

}  // namespace pelto::app::proxy
