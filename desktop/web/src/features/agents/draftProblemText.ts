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

// The label of each number field, by the draft path of its member.
const NUMBER_FIELD_LABELS: Readonly<Record<string, string>> = {
  '/claude/context_window': 'agents.claudeContextWindow',
  '/claude/max_output_tokens': 'agents.claudeMaxOutputTokens',
  '/codex/context_window': 'agents.contextWindow',
  '/codex/auto_compact_token_limit': 'agents.compactLimit',
  context: 'agents.contextLimit',
  output: 'agents.outputLimit',
};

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
  if (hint.key === 'agents.hint.number' || hint.key === 'agents.hint.limitNumber') {
    const field = hint.params.field ?? '';
    const label = NUMBER_FIELD_LABELS[field];
    return t(hint.key, {
      model: params.model,
      field: label === undefined ? (params.field ?? '') : t(label),
      max: String(Number.MAX_SAFE_INTEGER),
    });
  }
  return t(hint.key, params);
}
