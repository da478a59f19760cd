import type { RuntimeFolderProblem } from '@/lib/bridge/failure';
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

// What is wrong with the runtime folder that stopped a write or cleanup, naming the folder.
export function runtimeFolderText(t: Translate, problem: RuntimeFolderProblem, code: string): string {
  const key = RULE_KEYS[problem.rule] ?? 'agents.runtimeFolder.unusable';
  return t(key, { path: redactSecrets(problem.path), code: redactSecrets(code) });
}
