#pragma once
// The model catalog client: GET "/v1/models" with the user's key over a trusted channel,
// and the reader of its answer (a sorted list of distinct model ids).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/protocol_error.hpp>

#include "discovery/loopback_http.hpp"

namespace lorq::manager {

class TrustedChannel;

inline constexpr std::size_t kClientBodyLimit = 1048576;

// 1 to 256 bytes, no Unicode white space at either end, no C0/C1 control character.
// `text` must be valid UTF-8.
bool is_display_text(std::string_view text);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);
// Empty, or only Unicode white space (`text` valid UTF-8).
bool is_blank_text(std::string_view text);

std::expected<std::vector<std::string>, contract::ProtocolError> parse_model_catalog(std::string_view body,
                                                                                     bool exclude_namespaced_ids);

std::expected<std::vector<std::string>, contract::ProtocolError> fetch_catalog_over_channel(std::string_view endpoint,
                                                                                            std::string_view api_key,
                                                                                            bool exclude_namespaced_ids,
                                                                                            TrustedChannel& channel,
                                                                                            Deadline deadline);

}  // namespace lorq::manager
