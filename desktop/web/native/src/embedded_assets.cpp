/*
 * Serves a request path from the embedded table, with kSecurityPolicy as the policy for documents.
 */
#include <lorq/webassets/embedded_assets.hpp>

#include <lorq/webassets/built_in_config.hpp>

namespace lorq::webassets {

std::expected<ServedAsset, AssetError> find_asset(std::string_view request_path) {
  return serve_asset(embedded_asset_table(), kSecurityPolicy, request_path);
}

}  // namespace lorq::webassets
