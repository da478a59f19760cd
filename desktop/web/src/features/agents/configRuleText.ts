import type { Translate } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';

// The rules the native side's check of a model configuration document gives when one is
// imported or exported; the native side's list.
export const MODEL_CONFIG_RULES = [
  'json',
  'encoding',
  'max_size',
  'agent_scope',
  'const',
  'base_model',
  'catalog_model',
  'non_empty_name',
  'one_of',
  'positive_integer',
  'integer_relationship',
  'context_conflict',
  'allowlist',
  'selected_default',
  'unique_enum',
  'enum',
  'key',
  'field_conflict',
  'token',
  'max_depth',
  'protected_path',
  'non_null',
  'max_length',
  'max_items',
] as const;

export interface ConfigRuleFailure {
  readonly path: string;
  readonly rule: string;
  readonly params: Readonly<Record<string, string>>;
}

export function isConfigRule(rule: string): boolean {
  return (MODEL_CONFIG_RULES as readonly string[]).includes(rule);
}

// The sentence of a rule other than `agent_scope` (whose sentence is the import's own):
// where reading stopped for a file that is no model configuration, the model a catalog
// lacks, the member a model's limit lacks, else what is wrong at the member the path names.
export function configRuleText(t: Translate, failure: ConfigRuleFailure): string {
  const path = redactSecrets(failure.path);
  const { line, column, model } = failure.params;
  if (failure.rule === 'json' && line !== undefined && column !== undefined) {
    return t('agents.configRule.json.at', { line: redactSecrets(line), column: redactSecrets(column) });
  }
  if (failure.rule === 'catalog_model' && model !== undefined) {
    return t('agents.configRule.catalog_model.named', { model: redactSecrets(model), path });
  }
  // A model's limit with a member missing: which member, of which model.
  const missing = failure.rule === 'positive_integer' && model !== undefined ? /\/limit\/(context|output)$/.exec(path) : null;
  if (missing !== null) {
    return t(`agents.configRule.limitMissing.${missing[1] as string}`, { model: redactSecrets(model as string), path });
  }
  return t(`agents.configRule.${failure.rule}`, { path });
}
