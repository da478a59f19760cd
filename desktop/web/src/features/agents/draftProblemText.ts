import type { Translate } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import { draftProblemHint, protectedWordOf } from './agentRules';

const MEMBER_RULES = new Set(['max_depth', 'protected_path', 'non_null']);
const OBJECT_FIELD_LABELS: Readonly<Record<string, string>> = {
  options: 'agents.optionsJson',
  variants: 'agents.variantsJson',
  extra: 'agents.modelExtraJson',
};

/**
 * The problem of a typed JSON object ("/a/maxTokens: protected_path") in the page's words:
 * the member it stops at and why, with the word that keeps a name out.
 */
export function objectProblemText(t: Translate, problem: string): string {
  const end = problem.lastIndexOf(': ');
  const path = end < 0 ? problem : problem.slice(0, end);
  const rule = end < 0 ? '' : problem.slice(end + 2);
  if (rule === 'valid_json' || rule === 'object_required') return t(`agents.objectProblem.${rule}`);
  if (!MEMBER_RULES.has(rule)) return redactSecrets(problem);
  const member = path.slice(path.lastIndexOf('/') + 1);
  return t(`agents.objectProblem.${rule}`, {
    member: redactSecrets(member),
    word: protectedWordOf(member) ?? '',
    path: redactSecrets(path),
  });
}

/** A draft's problem as the line above the editor says it. */
export function draftProblemText(t: Translate, problem: string): string {
  const hint = draftProblemHint(problem);
  const params = Object.fromEntries(Object.entries(hint.params).map(([name, value]) => [name, redactSecrets(value)]));
  if (hint.key === 'agents.hint.modelObject') {
    const field = hint.params.field ?? '';
    return t(hint.key, {
      model: params.model,
      field: t(OBJECT_FIELD_LABELS[field] ?? field),
      problem: objectProblemText(t, hint.params.problem ?? ''),
    });
  }
  return t(hint.key, params);
}
