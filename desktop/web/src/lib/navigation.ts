// The protocol between the shell and a screen that protects unsaved work.

// allow: nothing to protect; block: an operation runs and leaving is refused;
// confirm: unsaved changes, ask the user.
export type LeaveVerdict = 'allow' | 'block' | 'confirm';
export type LeaveGuard = () => LeaveVerdict;
export type LeaveKind = 'navigation' | 'native-quit';

export type RequestLeave = (
  confirm: () => void,
  cancel?: () => void,
  restoreFocus?: HTMLElement | null,
  kind?: LeaveKind,
) => void;

export type RegisterLeaveGuard = (guard: LeaveGuard | null) => void;
