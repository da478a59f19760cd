#pragma once
// The update manifest the release host answers: {"version", "notes"?, "pub_date"?,
// "platforms": {"<platform>": {"url", "signature"}}}.

#include <expected>
#include <string>
#include <string_view>

#include <lorq/shell/plugins.hpp>

namespace lorq::shell::detail {

// This platform's release, or why the manifest is unusable.
[[nodiscard]] std::expected<UpdateRelease, std::string> parse_update_manifest(std::string_view body,
                                                                              std::string_view platform);

}  // namespace lorq::shell::detail
