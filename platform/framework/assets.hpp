#pragma once
// The embedded asset store: the front end's files compiled into the executable.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelto::framework {

struct Asset {
  std::string bytes;
  std::string mime_type;
  // Present for HTML documents: the value of their content-security-policy header.
  std::optional<std::string> content_security_policy;
};

class AssetStore {
 public:
  // The policy applied to every HTML document the store hands out.
  void set_content_security_policy(std::string policy) { policy_ = std::move(policy); }
  // Adds (or replaces) one asset under its key, a path without leading "/"; the MIME type
  // is guessed from the key's extension when not given.
  void insert(std::string key, std::string bytes, std::string mime_type = {});
  // Tries the key itself, then key + ".html", key + "/index.html", then "index.html".
  std::optional<Asset> get(std::string_view key) const;
  bool empty() const { return files_.empty(); }

 private:
  struct File {
    std::string bytes;
    std::string mime_type;
  };
  std::optional<Asset> exact(const std::string& key) const;
  std::map<std::string, File, std::less<>> files_;
  std::string policy_;
};

// The MIME type of a file name by its extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view name);

}  // namespace pelto::framework
