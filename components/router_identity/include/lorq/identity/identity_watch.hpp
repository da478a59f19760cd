#pragma once
// The router's answer to "is the active identity still the one I loaded?" without the
// store's lock and file work: a watch on the identity folder.
//
// The store changes `state.json` only under its lock and replaces it only by a rename, and
// the kernel queues the watch's event for a rename or write in the folder before the call
// that made it returns. So while no event has come since a load began, a locked read would
// find the file that load read, and the load's answer stands, except for what depends on
// the time, which every query checks again. What the watch does not report (a changed mode
// or owner, a folder above it moved, writes through a mapping) is caught by a full load at
// least every `kIdentityWatchMaxAge`.
//
// Thread-safe: `current` is meant for the router thread (it never blocks on the disk: one
// read of the event queue, or none when the router's reactor waits on the queue and takes
// its events as they come, see `set_driven`), `load` for the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <lorq/identity/error.hpp>
#include <lorq/identity/store.hpp>

namespace lorq::identity {

inline constexpr std::chrono::seconds kIdentityWatchMaxAge{1};

// What a connection needs of the active identity once its client configuration is built.
struct ActiveIdentitySummary {
  std::uint64_t generation = 0;
  std::string serial;
  // See LoadedIdentity.
  bool rejection_mark = false;
  bool operator==(const ActiveIdentitySummary&) const = default;
};

class IdentityWatch {
 public:
  // Watches the folder of `store`. The watch stays inactive (every query unknown, so every
  // load goes to the store) when the store works through other file operations than the
  // system's, when the folder lies on a file system whose changes may come from elsewhere
  // (network or user-space file systems), or when the folder cannot be watched.
  explicit IdentityWatch(IdentityStore store);
  ~IdentityWatch();
  IdentityWatch(const IdentityWatch&) = delete;
  IdentityWatch& operator=(const IdentityWatch&) = delete;

  [[nodiscard]] bool active() const;

  // Never blocks on the disk. The answer of the last load at `now` (unix seconds) when
  // nothing in the folder has changed since that load began: an empty inner value when the
  // device has no active identity. nullopt when unknown; then call `load`.
  std::optional<std::optional<ActiveIdentitySummary>> current(std::int64_t now);

  // Blocking: load_active_identity of the store, remembered for `current` when nothing
  // changed while it ran. The caller wipes the returned key.
  std::expected<std::optional<LoadedIdentity>, IdentityErrorCode> load(std::int64_t now);

  // For a caller that waits on the folder's event queue in its own event loop: the queue's
  // descriptor (shared with other watches: never closed, read or waited on through a dup
  // of it), or -1 when the watch is inactive. With set_driven(true), queries read the queue
  // no more; the caller calls take_events() whenever the descriptor turns readable, and
  // set_driven(false) when it stops waiting. A change is then seen by the queries that
  // follow the event loop's next look at the descriptor: the loop must look at it before
  // it runs anything that became ready after the change.
  [[nodiscard]] int event_descriptor() const;
  void set_driven(bool driven);
  void take_events();

  // How many loads went to the store; lets tests see the watch work.
  [[nodiscard]] std::uint64_t store_loads() const;

 private:
  struct State;
  IdentityStore store_;
  std::unique_ptr<State> state_;
};

}  // namespace lorq::identity
