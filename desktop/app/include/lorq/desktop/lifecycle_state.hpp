#pragma once
// The single lifecycle slot and the phase of the quit sequence.
//
// At most one router start or stop, forced occupant termination, agent cleanup write,
// tray start or stop, start-up orchestration, update install or final quit work holds the
// slot at a time. Every operation is a short decision under one mutex that is never held
// across a wait, so it is safe from the main thread, commands and async tasks alike. The
// slot (the busy flag), not the mutex, is what a holder keeps for its whole operation.
// Share one instance through std::shared_ptr.

#include <cstdint>
#include <mutex>

namespace lorq::desktop {

enum class QuitPhase : std::uint8_t {
  kRunning = 0,
  kAwaitingDraftDecision = 1,
  kQuitDeferred = 2,
  kQuitConfirmed = 3,
};

// The answer of a quit decision, numbered like QuitPhase; kNothing means nothing is to
// be done now (not necessarily that the phase is running).
enum class QuitAnswer : std::uint8_t {
  kNothing = 0,
  kAskWindow = 1,
  kDeferred = 2,
  kConfirmed = 3,
};

class LifecycleState {
 public:
  LifecycleState() = default;
  LifecycleState(const LifecycleState&) = delete;
  LifecycleState& operator=(const LifecycleState&) = delete;

  // Takes the slot; refused while it is busy or a quit is under way.
  bool try_begin_lifecycle_operation();
  // Frees the slot. kConfirmed when a deferred quit is now confirmed: the caller must run
  // the final quit itself, since nobody else will.
  QuitAnswer finish_lifecycle_operation();
  // `can_ask`: the main window exists to answer the unsaved-draft question.
  QuitAnswer request_quit(bool can_ask);
  // The user's answer to the draft question; only acts while that question is open.
  QuitAnswer resolve_quit(bool confirmed);
  // An exit the application performs itself (update install, restart).
  bool begin_app_exit();
  // Undoes begin_app_exit when the exit did not happen.
  void cancel_app_exit(bool draft_dirty);
  // Takes the slot for good for the final quit work.
  bool begin_quit_operation();
  // Abandons an open draft question (it could not be delivered).
  void abandon_draft_question();

  [[nodiscard]] QuitPhase phase() const;
  [[nodiscard]] bool busy() const;
  [[nodiscard]] bool draft_dirty() const;
  void set_draft_dirty(bool dirty);

 private:
  // Decides the quit once no draft question stands in the way.
  QuitAnswer confirm_or_defer_locked();

  mutable std::mutex mutex_;
  bool busy_ = false;
  bool draft_dirty_ = false;
  QuitPhase phase_ = QuitPhase::kRunning;
};

}  // namespace lorq::desktop
