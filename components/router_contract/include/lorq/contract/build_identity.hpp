#pragma once
// The build identity: every build constant of the program lives here and nowhere else (the
// target's names in the header CMake writes for the processor it builds for).

#include <string>
#include <string_view>

#include "lorq/contract/build_target.hpp"  // kTarget, kPlatformTriple, kOs, kArch: the build's own

namespace lorq::contract {

inline constexpr std::string_view kVersion = "0.6.1";
inline constexpr std::string_view kDeploymentId = "vornelith-production";
inline constexpr std::string_view kManagementProtocolVersion = "4";

// What the manager answers to `manager.info` and the desktop compares in its handshake.
struct ManagerInfo {
  std::string version;
  std::string commit;      // seven lower-case hexadecimal digits, "0000000" outside a checkout
  std::string build_date;  // RFC 3339 UTC with second precision and "Z"
  std::string target;
  std::string deployment_id;
  std::string management_protocol_version;

  bool operator==(const ManagerInfo&) const = default;
};

// A fresh copy of the build identity; the same six values on every call.
ManagerInfo manager_build_info();

// The process-wide build identity, for callers that only read it.
const ManagerInfo& build_identity();

}  // namespace lorq::contract
