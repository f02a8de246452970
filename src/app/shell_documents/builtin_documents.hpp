#pragma once
// The HTML preview shell and the mini-app runtime shell, served by the page request handler
// from the pages' own origin without the application's content security policy.

#include <string_view>

namespace pelto::app::shell_documents {

std::string_view html_preview_document();
std::string_view app_runtime_document();

}  // namespace pelto::app::shell_documents
