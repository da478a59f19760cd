#pragma once
// What counts as the router's address in an Agent's files: plain HTTP to a loopback IP
// literal with an explicit port. From a base address the Agents' API base address is the
// base followed by "/v1".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/manager/agent/operation_error.hpp>

namespace lorq::manager::agent {

// "http://" host ":" port, optionally one trailing "/": the API base address
// "http://host:port/v1" (an IPv6 host in brackets), or nullopt. The host must be an IPv4
// literal in 127.0.0.0/8 (bare or bracketed) or ::1 in brackets; the port 1 to 5 ASCII
// digits with a value from 1 to 65535.
std::optional<std::string> parse_router_base_url(std::string_view text);

// True when `text` is exactly an API base address.
bool is_router_api_base_url(std::string_view text);

// A configuration value (missing or of any type): a base address, with or without "/v1";
// `strict` demands exactly the API base address.
bool is_router_base_url(const contract::Json* value, bool strict);

// MODEL_CATALOG_STALE "model catalog router address is invalid" when refused.
std::expected<std::string, OperationError> parse_catalog_router_url(std::string_view text);

}  // namespace lorq::manager::agent
