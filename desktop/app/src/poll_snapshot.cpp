/*
 * Turns the scheduler's poll snapshot into compact JSON text and works out how long a health check
 * stays fresh. poll_snapshot_text serialises what poll_snapshot_json builds, and that in turn uses
 * the helpers here for failures and the release state. The two health functions take the current
 * time as an argument and share one limit, so their answers agree with each other.
 */
#include <lorq/desktop/poll_snapshot.hpp>

#include <lorq/contract/record.hpp>

namespace lorq::desktop {

namespace {

// No failure becomes JSON null, while a failure without a stage leaves the "stage" member out
// instead of writing it as null.
contract::Json failure_json(const std::optional<PollFailure>& failure) {
  if (!failure) return nullptr;
  contract::Json out = contract::Json::object();
  out["code"] = failure->code;
  if (failure->stage) out["stage"] = *failure->stage;
  return out;
}

}  // namespace

std::string_view release_state_name(ReleaseState state) {
  switch (state) {
    case ReleaseState::kObserving:
      return "observing";
    case ReleaseState::kReleased:
      return "released";
    case ReleaseState::kReoccupied:
      return "reoccupied";
  }
  return "observing";
}

bool health_is_stale(std::string_view checked_at, contract::Timestamp now) {
  auto checked = contract::parse_rfc3339(checked_at);
  // A time that cannot be parsed counts as stale at once; health_fresh_for matches this by
  // returning zero.
  if (!checked) return true;
  // duration_cast truncates toward zero, as the age rule asks.
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *checked);
  // An age of exactly the limit is still fresh, and so is a fraction of a millisecond more. A
  // check time in the future gives a negative age and is fresh too.
  return age > kHealthStaleAfter;
}

std::chrono::milliseconds health_fresh_for(std::string_view checked_at, contract::Timestamp now) {
  auto checked = contract::parse_rfc3339(checked_at);
  if (!checked) return std::chrono::milliseconds{0};
  // Stale from the first whole millisecond past the limit.
  const auto stale_at = *checked + kHealthStaleAfter + std::chrono::milliseconds{1};
  if (now >= stale_at) return std::chrono::milliseconds{0};
  // Rounded up so that a wait of this length does not end before stale_at: 0.4 ms left gives 1 ms,
  // not 0.
  return std::chrono::ceil<std::chrono::milliseconds>(stale_at - now);
}

bool is_running_state(std::string_view state) {
  return state == "degraded" || state == "external_compatible" || state == "desktop_owned";
}

contract::Json poll_snapshot_json(const PollSnapshot& snapshot) {
  contract::Json out = contract::Json::object();
  out["revision"] = snapshot.revision;
  out["status"] = snapshot.status ? contract::encode_json(*snapshot.status) : contract::Json(nullptr);
  if (snapshot.health) {
    contract::Json health = contract::Json::object();
    health["status"] = snapshot.health->status;
    health["checked_at"] = snapshot.health->checked_at;
    out["health"] = std::move(health);
  } else {
    out["health"] = nullptr;
  }
  out["health_stale"] = snapshot.health_stale;
  out["status_error"] = failure_json(snapshot.status_error);
  out["health_error"] = failure_json(snapshot.health_error);
  if (snapshot.release_observation) {
    contract::Json observation = contract::Json::object();
    observation["state"] = std::string(release_state_name(snapshot.release_observation->state));
    out["release_observation"] = std::move(observation);
  } else {
    out["release_observation"] = nullptr;
  }
  return out;
}

std::string poll_snapshot_text(const PollSnapshot& snapshot) {
  return contract::to_compact(poll_snapshot_json(snapshot));
}

}  // namespace lorq::desktop
