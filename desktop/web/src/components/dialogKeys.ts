import type { KeyboardEvent, RefObject } from 'react';

// The two buttons of a modal hand the focus to each other, so Tab never
// leaves the dialog: Tab on the confirm button goes to cancel, Shift+Tab on
// the cancel button goes to confirm.
export function keepFocusBetween(
  cancel: RefObject<HTMLButtonElement | null>,
  confirm: RefObject<HTMLButtonElement | null>,
) {
  return {
    onCancelKeyDown(event: KeyboardEvent<HTMLButtonElement>) {
      if (event.key === 'Tab' && event.shiftKey) {
        event.preventDefault();
        confirm.current?.focus();
      }
    },
    onConfirmKeyDown(event: KeyboardEvent<HTMLButtonElement>) {
      if (event.key === 'Tab' && !event.shiftKey) {
        event.preventDefault();
        cancel.current?.focus();
      }
    },
  };
}
