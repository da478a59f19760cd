#pragma once
// What counts as the router's address in an Agent's files: plain HTTP to a loopback IP
// literal with an explicit port. From a base address the Agents' API base address is the
// base followed by "/v1".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>

namespace lorq::agent_engine {

// True when `text` is exactly an API base address.
bool is_router_api_base_url(std::string_view text);

// A configuration value (missing or of any type): a base address, with or without "/v1";
// `strict` demands exactly the API base address.
bool is_router_base_url(const contract::Json* value, bool strict);

// MODEL_CATALOG_STALE "model catalog router address is invalid" when refused.
std::expected<std::string, OperationError> parse_catalog_router_url(std::string_view text);

}  // namespace lorq::agent_engine
