#pragma once
// Revision keys for the transaction tests: one stand-in MAC per revision kind, so a digest
// taken under one kind never matches another.
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/digest.hpp>
#include "apply/transaction.hpp"

namespace lorq::agent_engine::testing {

inline RevisionMac fake_mac(std::string kind) {
  return [kind](std::string_view path, std::string_view content) -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    return contract::sha256_hex(kind + '\0' + std::string(path) + '\0' + std::string(content)).substr(0, 43);
  };
}

inline const RevisionKeys kKeys{fake_mac("agent"), fake_mac("sidecar"), fake_mac("journal"), fake_mac("backup"),
                                fake_mac("owned")};

}  // namespace lorq::agent_engine::testing
