import { redactSecrets } from '../validation/redaction';

// A failed command is read by its code; the page says what failed in its own
// words. A rejection without a string code (a plain text from the shell, for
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

// A folder or file the user has to mend by hand before any Agent operation can run:
// the runtime folder that holds the Agent files' lock, the Agent state folder or its
// operation lock, or an Agent's file past what the engine reads. The rejection names it and what is wrong with it, and the page says so
// in its own words.
export interface FolderProblem {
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

// The native side's list of the state folder's and its lock's rules.
export const STATE_FOLDER_RULES = [
  'state_folder_link',
  'state_folder_not_folder',
  'state_folder_not_owned',
  'state_folder_not_private',
  'state_folder_uncreatable',
  'operation_lock_link',
  'operation_lock_not_file',
  'operation_lock_not_owned',
  'operation_lock_denied',
  'operation_lock_unopenable',
  'operation_lock_missing',
  'operation_lock_not_private',
] as const;

// An Agent's file the engine does not read at all, past its size or nesting bound (engine
// warning codes, worded as agents.warning.<rule>): the user makes it smaller by hand.
export const AGENT_FILE_RULES = ['file_too_large', 'file_too_deep'] as const;

const FOLDER_RULES: ReadonlySet<string> = new Set([...RUNTIME_FOLDER_RULES, ...STATE_FOLDER_RULES, ...AGENT_FILE_RULES]);

// Why a file the user chose (an export's destination, an import's source, the log bundle)
// could not be written or read; the native side's list.
export const FILE_FAILURE_RULES = [
  'file_no_permission',
  'file_read_only',
  'file_no_space',
  'file_folder_missing',
  'file_folder_no_files',
  'file_missing',
  'file_link',
  'file_not_regular',
  'file_failed',
] as const;
export type FileFailureRule = (typeof FILE_FAILURE_RULES)[number];

export interface FileFailure {
  readonly path: string;
  readonly rule: FileFailureRule;
}

// The {path, rule} a rejection's details name, or null without both.
export function readFailureDetails(reason: unknown): { readonly path: string; readonly rule: string } | null {
  if (typeof reason !== 'object' || reason === null) return null;
  const details = (reason as { details?: unknown }).details;
  if (typeof details !== 'object' || details === null) return null;
  const { path, rule } = details as { path?: unknown; rule?: unknown };
  if (typeof path !== 'string' || path === '' || typeof rule !== 'string' || rule === '') return null;
  return { path, rule };
}

// The texts a rejection's params name (where reading stopped, a model), the others left out.
export function readFailureParams(reason: unknown): Readonly<Record<string, string>> {
  if (typeof reason !== 'object' || reason === null) return {};
  const params = (reason as { params?: unknown }).params;
  if (typeof params !== 'object' || params === null || Array.isArray(params)) return {};
  return Object.fromEntries(Object.entries(params).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}

export function readFolderProblem(reason: unknown): FolderProblem | null {
  const details = readFailureDetails(reason);
  return details !== null && FOLDER_RULES.has(details.rule) ? details : null;
}

export function readFileFailure(reason: unknown): FileFailure | null {
  const details = readFailureDetails(reason);
  if (details === null || !(FILE_FAILURE_RULES as readonly string[]).includes(details.rule)) return null;
  return { path: details.path, rule: details.rule as FileFailureRule };
}

// The form of a code that may stand inside a shown text.
export function displayCode(reason: unknown, fallback: string): string {
  return redactSecrets(readFailureCode(reason, fallback));
}

// Longer native messages are cut: the reason is one line beside the code.
const MESSAGE_LIMIT = 200;

// The native message of a failed command, with the member and rule its details name
// ("Agent model configuration is invalid (/codex/model: catalog)"), or '' without one.
// One code may stand for several causes (a save dialog that could not open, a file that
// could not be written): the message is what tells them apart. Masked, and cut to a line.
export function readFailureMessage(reason: unknown): string {
  if (typeof reason !== 'object' || reason === null) return '';
  const { message, details } = reason as { message?: unknown; details?: unknown };
  let text = typeof message === 'string' ? message.replace(/\s+/g, ' ').trim() : '';
  if (text === '') return '';
  if (typeof details === 'object' && details !== null) {
    const { path, rule } = details as { path?: unknown; rule?: unknown };
    if (typeof path === 'string' && path !== '' && typeof rule === 'string' && rule !== '') text += ` (${path}: ${rule})`;
  }
  const characters = [...redactSecrets(text)];
  return characters.length > MESSAGE_LIMIT ? `${characters.slice(0, MESSAGE_LIMIT - 1).join('')}…` : characters.join('');
}

// A failure as it is named beside the page's own words: its code, then the native
// message when there is one ("EXPORT_FAILED: cannot write the exported file").
export function failureDetail(code: string, message: string): string {
  const shown = redactSecrets(code);
  return message === '' ? shown : `${shown}: ${message}`;
}

// A dismissed file dialog or a cancelled workbench operation is no failure.
export const DISMISSAL_CODES: ReadonlySet<string> = new Set(['DIALOG_CANCELLED', 'WORKBENCH_CANCELLED']);
