#include "xlsx_engine/reply/engine_error.hpp"

#include <fmt/format.h>

namespace xlsx_engine {

std::string_view EngineError::code() const {
  switch (kind) {
    case Kind::InvalidRequest:
      return "invalid_request";
    case Kind::Io:
      return "io_error";
    case Kind::Workbook:
      return "workbook_error";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::LimitExceeded:
      return "limit_exceeded";
  }
  return "io_error";
}

std::string EngineError::reply_message() const {
  if (kind == Kind::Cancelled) return std::string(kCancelledMessage);
  return message;
}

EngineError io_error_to_engine_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return EngineError::io(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return EngineError::io(ec.message());
}

}  // namespace xlsx_engine
