#pragma once
// The supervisor record of a port occupant and the two text validators the occupant
// inspection's checks rely on. Pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::desktop {

enum class SupervisorKind : std::uint8_t { kWindowsService, kSystemdUser, kSystemdSystem };
enum class SupervisorScope : std::uint8_t { kUser, kSystem, kUnknown };

struct OccupantSupervisor {
  SupervisorKind kind = SupervisorKind::kSystemdUser;
  SupervisorScope scope = SupervisorScope::kUnknown;
  std::vector<std::string> identifiers;

  bool operator==(const OccupantSupervisor&) const = default;
};

// Compact JSON {"kind","scope","identifiers"}.
std::string serialize_occupant_supervisor(const OccupantSupervisor& supervisor);

// 1 to 16 identifiers, strictly ascending in byte order, each 1 to 256 bytes and of its
// kind's form; kind and scope that belong together (scope unknown never passes); the
// JSON form at most 4,096 bytes.
bool validate_supervisor_identity(const OccupantSupervisor& supervisor);

// The shape of an RFC 3339 date and time: YYYY-MM-DDTHH:MM:SS, an optional fraction of
// at least one digit, then "Z" or "+HH:MM"/"-HH:MM". Only the seconds' tens digit is
// range-checked (0 to 5).
bool is_rfc3339_timestamp(std::string_view text);

}  // namespace lorq::desktop

namespace lorq::contract {

template <>
struct EnumNames<desktop::SupervisorKind> {
  static constexpr std::string_view kName = "SupervisorKind";
  static constexpr std::array kValues = {
      std::pair{desktop::SupervisorKind::kWindowsService, std::string_view{"windows_service"}},
      std::pair{desktop::SupervisorKind::kSystemdUser, std::string_view{"systemd_user"}},
      std::pair{desktop::SupervisorKind::kSystemdSystem, std::string_view{"systemd_system"}},
  };
};

template <>
struct EnumNames<desktop::SupervisorScope> {
  static constexpr std::string_view kName = "SupervisorScope";
  static constexpr std::array kValues = {
      std::pair{desktop::SupervisorScope::kUser, std::string_view{"user"}},
      std::pair{desktop::SupervisorScope::kSystem, std::string_view{"system"}},
      std::pair{desktop::SupervisorScope::kUnknown, std::string_view{"unknown"}},
  };
};

template <>
struct Record<desktop::OccupantSupervisor> {
  static constexpr std::string_view kName = "OccupantSupervisor";
  static constexpr auto kFields = std::make_tuple(field("kind", &desktop::OccupantSupervisor::kind),
                                                  field("scope", &desktop::OccupantSupervisor::scope),
                                                  field("identifiers", &desktop::OccupantSupervisor::identifiers));
};

}  // namespace lorq::contract
