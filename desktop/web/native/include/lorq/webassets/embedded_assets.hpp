#pragma once
// The web interface embedded into this program (library lorq::webassets_embedded). The table is
// generated from the front-end build when the program is built.

#include <expected>
#include <string_view>

#include <lorq/webassets/asset_table.hpp>

namespace lorq::webassets {

// The embedded table. Its entries point at static storage, so copies stay valid for the life
// of the process.
[[nodiscard]] const AssetTable& embedded_asset_table();

// One request path of the app's origin served from the embedded table with the built-in policy.
[[nodiscard]] std::expected<ServedAsset, AssetError> find_asset(std::string_view request_path);

}  // namespace lorq::webassets
