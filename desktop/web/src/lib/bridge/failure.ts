import { redactSecrets } from '../validation/redaction';

// A failed command is read by its code alone; the native message is never
// shown. A rejection without a string code (a plain text from the shell, for
// one) takes the caller's fallback code.
export function readFailureCode(reason: unknown, fallback: string): string {
  if (typeof reason === 'object' && reason !== null) {
    const code = (reason as { code?: unknown }).code;
    if (typeof code === 'string') {
      return code;
    }
  }
  return fallback;
}

// The form of a code that may stand inside a shown text.
export function displayCode(reason: unknown, fallback: string): string {
  return redactSecrets(readFailureCode(reason, fallback));
}

// A dismissed file dialog or a cancelled workbench operation is no failure.
export const DISMISSAL_CODES: ReadonlySet<string> = new Set(['DIALOG_CANCELLED', 'WORKBENCH_CANCELLED']);
