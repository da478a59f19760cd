#pragma once
// The desktop's one picture of the router: the last accepted status and health answers,
// whether that health has grown old, the last failure of each poll, and the shown state
// of a port release observation.
//
// The status scheduler owns the single live snapshot; everyone else gets copies, which are
// plain values (copying copies every text and list). The snapshot is only written to the
// window, never read back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/results.hpp>
#include <lorq/contract/time.hpp>

namespace lorq::desktop {

// A failed poll as the snapshot keeps it.
struct PollFailure {
  std::string code;
  std::optional<std::string> stage;

  bool operator==(const PollFailure&) const = default;
};

enum class ReleaseState : std::uint8_t { kObserving, kReleased, kReoccupied };

struct ReleaseObservation {
  ReleaseState state = ReleaseState::kObserving;

  bool operator==(const ReleaseObservation&) const = default;
};

struct PollSnapshot {
  std::uint64_t revision = 0;
  std::optional<contract::RouterStatus> status;
  std::optional<contract::RouterHealth> health;
  bool health_stale = false;
  std::optional<PollFailure> status_error;
  std::optional<PollFailure> health_error;
  std::optional<ReleaseObservation> release_observation;

  bool operator==(const PollSnapshot&) const = default;
};

// A stored health answer is stale once it is more than this old.
inline constexpr std::chrono::milliseconds kHealthStaleAfter{30'000};

// "observing", "released", "reoccupied".
std::string_view release_state_name(ReleaseState state);

// True when `checked_at` is not an RFC 3339 date-time or lies more than 30,000 whole
// milliseconds before `now` (exactly 30,000 is fresh; a time in the future is fresh).
bool health_is_stale(std::string_view checked_at, contract::Timestamp now);
// How long until health_is_stale turns true: zero when it already is.
std::chrono::milliseconds health_fresh_for(std::string_view checked_at, contract::Timestamp now);

// The router counts as running in these states only.
bool is_running_state(std::string_view state);

// The window's form: all seven keys, in field order, absent values as null; a failure
// without a stage leaves "stage" out.
contract::Json poll_snapshot_json(const PollSnapshot& snapshot);

// poll_snapshot_json as compact text (the event payload and the command result).
std::string poll_snapshot_text(const PollSnapshot& snapshot);

}  // namespace lorq::desktop
