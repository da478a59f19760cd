import { AGENT_FILE_RULES, RUNTIME_FOLDER_RULES, STATE_FOLDER_RULES } from '@/lib/bridge/failure';
import { LANGUAGES } from '@/lib/i18n/dictionaries';
import { agentsTexts } from '@/lib/i18n/families/agents';
import { agentsFailureTexts } from '@/lib/i18n/families/agentsFailure';
import { agentWarningTexts } from '@/lib/i18n/families/agentWarnings';
import { fillPlaceholders, lookupText, placeholderNames } from '@/lib/i18n/text';
import { folderProblemKey, folderProblemText } from './components/folderProblemText';
import { configRuleText, MODEL_CONFIG_RULES } from './configRuleText';
import { draftProblemText } from './draftProblemText';

const texts = (language: (typeof LANGUAGES)[number]): Readonly<Record<string, string>> => ({
  ...agentsTexts[language],
  ...agentsFailureTexts[language],
});

describe('the Agents section has a sentence in both languages', () => {
  it.each(LANGUAGES)('in %s, for every rule of a folder or lock file to mend, naming it and the code', (language) => {
    for (const rule of [...RUNTIME_FOLDER_RULES, ...STATE_FOLDER_RULES]) {
      const key = folderProblemKey(rule);
      expect([rule, Object.hasOwn(texts(language), key)]).toEqual([rule, true]);
      expect([rule, placeholderNames(texts(language)[key] ?? '')]).toEqual([rule, ['code', 'path']]);
    }
    // One sentence each: no two rules share one.
    expect(new Set(STATE_FOLDER_RULES.map(folderProblemKey)).size).toBe(STATE_FOLDER_RULES.length);
  });

  it.each(LANGUAGES)('in %s, for an Agent file past a bound, naming the file and the bound', (language) => {
    const own: Readonly<Record<string, string>> = agentWarningTexts[language];
    for (const rule of AGENT_FILE_RULES) {
      const key = folderProblemKey(rule);
      expect([rule, Object.hasOwn(own, key)]).toEqual([rule, true]);
      expect([rule, placeholderNames(own[key] ?? '')]).toEqual([rule, ['path']]);
      expect(own[key]).toContain(rule === 'file_too_large' ? '16777216' : '127');
    }
  });

  it.each(LANGUAGES)('in %s, for every rule of a model configuration, without the rule word', (language) => {
    const own = texts(language);
    const t = (key: string, params?: Readonly<Record<string, unknown>>) =>
      fillPlaceholders(lookupText(language, key, { 'zh-CN': texts('zh-CN'), en: texts('en') }), params);
    for (const rule of MODEL_CONFIG_RULES) {
      // Another Agent's file is said in the import's own words.
      if (rule === 'agent_scope') continue;
      expect([rule, Object.hasOwn(own, `agents.configRule.${rule}`)]).toEqual([rule, true]);
      const said = configRuleText(t, { path: '/opencode/models/limit', rule, params: {} });
      expect(said).not.toMatch(/\{|agents\.configRule/);
      expect(said).not.toContain(rule);
    }
    expect(configRuleText(t, { path: '/', rule: 'json', params: { line: '3', column: '14' } })).toMatch(/3.*14/);
    expect(configRuleText(t, { path: '/codex/model', rule: 'catalog_model', params: { model: 'gpt-9' } })).toContain('gpt-9');
    // A limit an import lacks a member of: the model and the member, each in this language.
    const missing = (member: string) =>
      configRuleText(t, { path: `/opencode/models/org/m/limit/${member}`, rule: 'positive_integer', params: { model: 'org/m' } });
    for (const member of ['context', 'output']) {
      expect(missing(member)).toContain('org/m');
      expect(missing(member)).toContain(t(`agents.${member}Limit`).toLowerCase());
    }
    expect(missing('context')).not.toBe(missing('output'));
  });

  it.each(['agents.sensitiveBackup', 'agents.modelExtraJson', 'agents.advancedExtra', 'agents.extraJson'])(
    'in zh-CN says %s in Chinese',
    (key) => {
      expect(texts('zh-CN')[key]).toMatch(/[\u4e00-\u9fff]/);
      expect(texts('zh-CN')[key]).not.toMatch(/SENSITIVE|BACKUP|extra/i);
    },
  );

  // The line under the buttons says what is wrong with a number field: no whole number, not
  // a limit to fill in or another to empty.
  it.each([
    ['en', '/opencode/models/org/m/limit/context: whole_number', 'org/m: Context limit is not a whole number from 1 to 9007199254740991; enter one.'],
    ['zh-CN', '/opencode/models/org/m/limit/output: whole_number', 'org/m：输出上限不是 1 到 9007199254740991 之间的整数，请改填这样的整数。'],
    ['en', '/claude/context_window: whole_number', 'Claude context window is not a whole number from 1 to 9007199254740991; enter one, or empty the field.'],
    ['zh-CN', '/codex/auto_compact_token_limit: whole_number', '自动压缩 token 上限不是 1 到 9007199254740991 之间的整数，请改填这样的整数，或清空该字段。'],
    ['en', '/opencode/models/org/m/limit/context: positive_integer', 'org/m: enter the context limit (a whole number from 1 on), or empty the output limit; OpenCode takes the two limits only together.'],
  ] as const)('in %s says %s', (language, problem, line) => {
    const t = (key: string, params?: Readonly<Record<string, unknown>>) =>
      fillPlaceholders(lookupText(language, key, { 'zh-CN': texts('zh-CN'), en: texts('en') }), params);
    expect(draftProblemText(t, problem)).toBe(line);
  });

  it('names the folder with its secrets masked', () => {
    const t = (key: string, params?: Readonly<Record<string, unknown>>) => fillPlaceholders(lookupText('en', key, { 'zh-CN': texts('zh-CN'), en: texts('en') }), params);
    expect(folderProblemText(t, { path: '/d/token=abc/agent-transactions', rule: 'state_folder_not_owned' }, 'WRITE_FAILED')).toBe(
      'The Agent state folder /d/token=[REDACTED] belongs to another user. Move it aside, then retry; VornelithRouter creates a folder of your own (WRITE_FAILED).',
    );
  });
});
