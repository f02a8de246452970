#include "app/proxy/builtin_documents.hpp"

#include "app/shell_documents/builtin_documents.hpp"

namespace pelto::app::proxy {

BuiltinDocuments shell_builtin_documents() {
  return {[] { return std::optional<std::string>(shell_documents::app_runtime_document()); },
          [] { return std::optional<std::string>(shell_documents::html_preview_document()); }};
}

}  // namespace pelto::app::proxy
