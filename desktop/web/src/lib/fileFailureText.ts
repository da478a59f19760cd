import type { FileFailure } from './bridge/failure';
import { redactSecrets } from './validation/redaction';

// The sections that save or read a file the user chose (Router, Logs, Agents) share these
// texts (`files.*`), which come with the first screen: the Router section exports the log
// bundle.

export type FileAccess = 'read' | 'write';

// Why a chosen file could not be saved or read, as a text key and its values.
export function fileFailureText(failure: FileFailure, access: FileAccess): { key: string; params: Record<string, string> } {
  return { key: `files.${access}.${failure.rule}`, params: { path: redactSecrets(failure.path) } };
}
