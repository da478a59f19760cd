/*
 * Decides when the application may quit, weighing an unsaved draft and a running lifecycle
 * operation. The phase, the busy flag and the draft flag share one mutex, so each decision sees
 * them together. A quit request leads to a question about the draft, to deferral while an
 * operation is busy, or to confirmation; finishing that operation confirms a deferred quit.
 * begin_quit_operation can claim the busy flag only after confirmation.
 */
#include <lorq/desktop/lifecycle_state.hpp>

namespace lorq::desktop {

// The caller already holds mutex_; this helper does not lock it.
QuitAnswer LifecycleState::confirm_or_defer_locked() {
  if (busy_) {
    phase_ = QuitPhase::kQuitDeferred;
    return QuitAnswer::kDeferred;
  }
  phase_ = QuitPhase::kQuitConfirmed;
  return QuitAnswer::kConfirmed;
}

bool LifecycleState::try_begin_lifecycle_operation() {
  std::lock_guard lock(mutex_);
  if (busy_ || phase_ != QuitPhase::kRunning) return false;
  busy_ = true;
  return true;
}

QuitAnswer LifecycleState::finish_lifecycle_operation() {
  std::lock_guard lock(mutex_);
  busy_ = false;
  if (phase_ == QuitPhase::kQuitDeferred) {
    phase_ = QuitPhase::kQuitConfirmed;
    return QuitAnswer::kConfirmed;
  }
  return QuitAnswer::kNothing;
}

QuitAnswer LifecycleState::request_quit(bool can_ask) {
  std::lock_guard lock(mutex_);
  // With nobody to ask, the draft is given up and a question still open counts as answered with
  // yes.
  if (!can_ask) {
    draft_dirty_ = false;
    if (phase_ == QuitPhase::kAwaitingDraftDecision) return confirm_or_defer_locked();
  }
  // The quit is already decided, so a repeated request must not start it a second time.
  if (phase_ == QuitPhase::kQuitDeferred || phase_ == QuitPhase::kQuitConfirmed) return QuitAnswer::kNothing;
  if (phase_ == QuitPhase::kAwaitingDraftDecision) return QuitAnswer::kAskWindow;
  if (draft_dirty_) {
    phase_ = QuitPhase::kAwaitingDraftDecision;
    return QuitAnswer::kAskWindow;
  }
  return confirm_or_defer_locked();
}

QuitAnswer LifecycleState::resolve_quit(bool confirmed) {
  std::lock_guard lock(mutex_);
  if (phase_ != QuitPhase::kAwaitingDraftDecision) return QuitAnswer::kNothing;
  if (!confirmed) {
    phase_ = QuitPhase::kRunning;
    return QuitAnswer::kNothing;
  }
  return confirm_or_defer_locked();
}

bool LifecycleState::begin_app_exit() {
  std::lock_guard lock(mutex_);
  if (busy_ || phase_ != QuitPhase::kRunning) return false;
  draft_dirty_ = false;
  phase_ = QuitPhase::kQuitConfirmed;
  return true;
}

void LifecycleState::cancel_app_exit(bool draft_dirty) {
  std::lock_guard lock(mutex_);
  // Once begin_quit_operation has set busy, the exit can no longer be taken back.
  if (phase_ != QuitPhase::kQuitConfirmed || busy_) return;
  phase_ = QuitPhase::kRunning;
  // begin_app_exit cleared the flag, so the caller passes in the value it read before that call.
  draft_dirty_ = draft_dirty;
}

bool LifecycleState::begin_quit_operation() {
  std::lock_guard lock(mutex_);
  if (busy_ || phase_ != QuitPhase::kQuitConfirmed) return false;
  busy_ = true;
  return true;
}

void LifecycleState::abandon_draft_question() {
  std::lock_guard lock(mutex_);
  if (phase_ == QuitPhase::kAwaitingDraftDecision) phase_ = QuitPhase::kRunning;
}

QuitPhase LifecycleState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool LifecycleState::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

bool LifecycleState::draft_dirty() const {
  std::lock_guard lock(mutex_);
  return draft_dirty_;
}

void LifecycleState::set_draft_dirty(bool dirty) {
  std::lock_guard lock(mutex_);
  draft_dirty_ = dirty;
}

}  // namespace lorq::desktop
