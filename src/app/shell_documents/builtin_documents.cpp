#include "app/shell_documents/builtin_documents.hpp"

extern const std::string_view pelto_html_preview_document;
extern const std::string_view pelto_app_runtime_document;

namespace pelto::app::shell_documents {

std::string_view html_preview_document() { return pelto_html_preview_document; }
std::string_view app_runtime_document() { return pelto_app_runtime_document; }

}  // namespace pelto::app::shell_documents
