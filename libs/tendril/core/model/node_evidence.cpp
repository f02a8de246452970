#include "tendril/core/model/node_evidence.hpp"

#include "common/encoding/encoding.hpp"

namespace tendril {

namespace {

TextEntry text_entry(const TriState<std::string>& text) {
  using K = TriState<std::string>::Kind;
  if (text.kind() == K::Unknown) return {TextEntry::Kind::Unknown, nullptr};
  const std::string* value = text.get();
  if (!value || pelto::encoding::trim_unicode_white_space(*value).empty()) {
    return {TextEntry::Kind::Absent, nullptr};
  }
  return {TextEntry::Kind::Present, value};
}

}  // namespace

NodeTextView node_text_view(const NodeProperties& p) {
  return {text_entry(p.role),        text_entry(p.name), text_entry(p.value),
          text_entry(p.description), &p.identifiers,     p.identifiers_complete};
}

}  // namespace tendril
