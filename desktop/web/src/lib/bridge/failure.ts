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

// A runtime folder that cannot hold the Agent files' lock: the rejection names the
// folder and what is wrong with it, and the page says so in its own words.
export interface RuntimeFolderProblem {
  readonly path: string;
  readonly rule: string;
}

export const RUNTIME_FOLDER_RULES: ReadonlySet<string> = new Set([
  'runtime_dir_missing',
  'runtime_dir_unreadable',
  'runtime_dir_link',
  'runtime_dir_not_folder',
  'runtime_dir_not_owned',
  'runtime_dir_open',
  'runtime_lock_link',
  'runtime_lock_unusable',
]);

export function readRuntimeFolderProblem(reason: unknown): RuntimeFolderProblem | null {
  if (typeof reason !== 'object' || reason === null) return null;
  const details = (reason as { details?: unknown }).details;
  if (typeof details !== 'object' || details === null) return null;
  const { path, rule } = details as { path?: unknown; rule?: unknown };
  if (typeof path !== 'string' || path === '' || typeof rule !== 'string' || !RUNTIME_FOLDER_RULES.has(rule)) {
    return null;
  }
  return { path, rule };
}

// The form of a code that may stand inside a shown text.
export function displayCode(reason: unknown, fallback: string): string {
  return redactSecrets(readFailureCode(reason, fallback));
}

// A dismissed file dialog or a cancelled workbench operation is no failure.
export const DISMISSAL_CODES: ReadonlySet<string> = new Set(['DIALOG_CANCELLED', 'WORKBENCH_CANCELLED']);
