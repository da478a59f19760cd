import { AGENT_FILE_RULES, type FolderProblem } from '@/lib/bridge/failure';
import type { Translate } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';

const RULE_KEYS: Readonly<Record<string, string>> = {
  runtime_dir_missing: 'agents.runtimeFolder.missing',
  runtime_dir_unreadable: 'agents.runtimeFolder.unreadable',
  runtime_dir_link: 'agents.runtimeFolder.link',
  runtime_dir_not_folder: 'agents.runtimeFolder.notFolder',
  runtime_dir_not_owned: 'agents.runtimeFolder.notOwned',
  runtime_dir_open: 'agents.runtimeFolder.open',
  runtime_lock_link: 'agents.runtimeFolder.lockLink',
  runtime_lock_unusable: 'agents.runtimeFolder.lockUnusable',
};

// The key of the sentence for a folder or lock file's rule: a runtime folder's own, the
// Agent state folder's and its lock's (one key each, named after the rule), or the engine's
// words for an Agent's file past its bounds.
export function folderProblemKey(rule: string): string {
  if (Object.hasOwn(RULE_KEYS, rule)) return RULE_KEYS[rule] as string;
  if ((AGENT_FILE_RULES as readonly string[]).includes(rule)) return `agents.warning.${rule}`;
  if (rule.startsWith('state_folder_') || rule.startsWith('operation_lock_')) return `agents.stateFolder.${rule}`;
  return 'agents.runtimeFolder.unusable';
}

// What is wrong with the folder or lock file that stopped an Agent operation, naming it.
export function folderProblemText(t: Translate, problem: FolderProblem, code: string): string {
  return t(folderProblemKey(problem.rule), { path: redactSecrets(problem.path), code: redactSecrets(code) });
}
