#include "platform/framework/assets.hpp"

#include <array>
#include <utility>

#include "common/encoding/ascii.hpp"

namespace pelto::framework {

std::string mime_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = pelto::encoding::ascii_lower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

void AssetStore::insert(std::string key, std::string bytes, std::string mime_type) {
  if (mime_type.empty()) mime_type = mime_type_for(key);
  files_.insert_or_assign(std::move(key), File{std::move(bytes), std::move(mime_type)});
}

std::optional<Asset> AssetStore::exact(const std::string& key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  Asset asset{it->second.bytes, it->second.mime_type, std::nullopt};
  if (asset.mime_type == "text/html") asset.content_security_policy = policy_;
  return asset;
}

std::optional<Asset> AssetStore::get(std::string_view key) const {
  std::string k(key);
  for (const auto& candidate : {k, k + ".html", k + "/index.html", std::string("index.html")}) {
    if (auto a = exact(candidate)) return a;
  }
  return std::nullopt;
}

}  // namespace pelto::framework
