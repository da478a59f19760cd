import { describe, expect, it } from 'vitest';
import type { ModelConfig } from '@/lib/bridge/types';
import {
  draftProblemHint,
  agentWriteMode,
  applyExtraText,
  canonicalText,
  checkAgentDetection,
  checkAgentPreview,
  checkModelConfigDraft,
  checkObjectDraft,
  checkWriteResult,
  classifyAgent,
  collectRecoveryReasons,
  draftIsDirty,
  externalFingerprint,
  extraTextOf,
  seedModelConfig,
  wholeNumberOf,
  type AgentState,
} from './agentRules';

const entry = (agent: string) => ({ agent, path: `/home/u/${agent}`, exists: true, writable: true });

describe('checkAgentDetection', () => {
  it.each([
    ['all three once', [entry('claude'), entry('opencode'), entry('codex')], true],
    ['claude twice and no codex', [entry('claude'), entry('claude'), entry('opencode')], false],
    ['four entries', [entry('claude'), entry('opencode'), entry('codex'), entry('codex')], false],
    ['two entries', [entry('claude'), entry('opencode')], false],
  ])('%s', (_name, agents, accepted) => {
    expect(checkAgentDetection({ agents }) !== null).toBe(accepted);
  });

  it('refuses answers without a list', () => {
    for (const answer of [null, {}, { agents: 'x' }, [entry('claude')]]) {
      expect(checkAgentDetection(answer)).toBeNull();
    }
  });
});

describe('classifyAgent and agentWriteMode', () => {
  const base = { agent: 'claude' } as const;
  it.each<[string, Partial<AgentState>, string, string, string | null]>([
    ['invalid, not eligible', { invalid: true, writable: true, recovery: { eligible: false } }, 'invalid', 'disabled', null],
    ['invalid, eligible', { invalid: true, recovery: { eligible: true } }, 'invalid', 'rebuild', 'rebuild'],
    ['writable and configured', { writable: true, configured: true, exists: true }, 'configured', 'merge', 'merge'],
    ['writable and existing', { writable: true, exists: true }, 'ready', 'merge', 'merge'],
    ['writable, no file', { writable: true, exists: false }, 'create', 'merge', 'merge'],
    ['read-only existing file', { writable: false, exists: true, configured: true }, 'readonly', 'disabled', null],
    ['a link only', { writable: false, exists: true, recovery: { reasons: ['linked'], files: [{ reasons: ['linked'] }] } }, 'readonly', 'view', null],
    ['writable while writes are off', { writable: true, exists: true, recovery: { reasons: ['writes_disabled'] } }, 'readonly', 'disabled', 'merge'],
    ['writable with a journal pending', { writable: true, recovery: { reasons: ['transaction_recovery_pending'] } }, 'readonly', 'disabled', 'merge'],
    [
      'a link in a folder that cannot be written',
      { writable: false, exists: true, recovery: { reasons: ['linked', 'parent_unavailable'] } },
      'readonly',
      'disabled',
      null,
    ],
  ])('%s', (_name, fields, state, action, mode) => {
    const agent = { ...base, ...fields } as AgentState;
    expect(classifyAgent(agent)).toEqual({ state, action });
    expect(agentWriteMode(agent)).toBe(mode);
  });
});

it('collects recovery reasons once each, record first then files in order', () => {
  const state = {
    agent: 'codex',
    recovery: {
      eligible: true,
      reasons: ['linked', 'syntax_invalid'],
      files: [{ reasons: ['oversized', 'linked'] }, {}, { reasons: ['unreadable', 'oversized'] }],
    },
  } as AgentState;
  expect(collectRecoveryReasons(state)).toEqual(['linked', 'syntax_invalid', 'oversized', 'unreadable']);
  expect(collectRecoveryReasons({ agent: 'codex' })).toEqual([]);
});

describe('seedModelConfig', () => {
  const preset: ModelConfig = { version: 1, codex: { model: 'gpt-x' } };
  it('gives the default section and empty when neither document has one', () => {
    const seeded = seedModelConfig(['claude'], { version: 1 }, preset);
    expect(seeded.sources.claude).toBe('empty');
    expect(seeded.config).toEqual({
      version: 1,
      claude: {
        primary: { model: '' },
        haiku: { inherit_primary: true },
        sonnet: { inherit_primary: true },
        opus: { inherit_primary: true },
      },
    });
  });
  it('copies the preset section and says so', () => {
    const seeded = seedModelConfig(['codex'], { version: 1 }, preset);
    expect(seeded.sources.codex).toBe('preset');
    expect(seeded.config.codex).toEqual({ model: 'gpt-x' });
    expect(seeded.config.codex).not.toBe(preset.codex);
  });
  it('prefers the existing section', () => {
    const seeded = seedModelConfig(['codex', 'opencode'], { version: 1, codex: { model: 'mine' } }, preset);
    expect(seeded.sources).toEqual({ claude: 'empty', opencode: 'empty', codex: 'existing' });
    expect(seeded.config).toEqual({ version: 1, codex: { model: 'mine' }, opencode: { default_model: '', models: {} } });
  });
});

it('canonical values ignore member order and absent members but keep array order', () => {
  expect(canonicalText({ b: 1, a: undefined })).toBe(canonicalText({ b: 1 }));
  expect(canonicalText({ a: 1, b: 2 })).toBe(canonicalText({ b: 2, a: 1 }));
  expect(canonicalText([2, 1])).not.toBe(canonicalText([1, 2]));
  expect(canonicalText({ z: [{ y: 1, x: 2 }] })).toBe('{"z":[{"x":2,"y":1}]}');
});

it('fingerprints only what concerns the Agent, in sorted form', () => {
  const detection = { agents: [entry('claude'), entry('opencode'), entry('codex')] };
  const one = {
    existing: {
      model_config: { version: 1, codex: { model: 'a' }, claude: { primary: { model: 'b' } } },
      unavailable_models: { codex: ['z', 'y'], claude: ['q'] },
      drifted_agents: ['claude'],
    },
  };
  const two = {
    existing: {
      model_config: { version: 1, codex: { model: 'a' } },
      unavailable_models: { codex: ['y', 'z'] },
      drifted_agents: [],
    },
  };
  expect(externalFingerprint('codex', detection, one)).toBe(externalFingerprint('codex', detection, two));
  expect(externalFingerprint('claude', detection, one)).not.toBe(externalFingerprint('claude', detection, two));
  const moved = { agents: [entry('claude'), entry('opencode'), { ...entry('codex'), exists: false }] };
  expect(externalFingerprint('codex', moved, one)).not.toBe(externalFingerprint('codex', detection, one));
});

it('a draft is dirty with local texts or when it differs from its baseline', () => {
  const clean = { draftState: { error: '', hasLocalDraft: false } };
  const a = { version: 1, codex: { model: 'a', verbosity: 'low' } } as ModelConfig;
  const b = { version: 1, codex: { verbosity: 'low', model: 'a' } } as ModelConfig;
  expect(draftIsDirty({ ...clean, config: a, formBaseline: b })).toBe(false);
  expect(draftIsDirty({ ...clean, config: a, formBaseline: { version: 1, codex: { model: 'b' } } })).toBe(true);
  expect(draftIsDirty({ ...clean, config: null, formBaseline: b })).toBe(false);
  expect(draftIsDirty({ draftState: { error: '', hasLocalDraft: true }, config: a, formBaseline: a })).toBe(true);
});

describe('checkObjectDraft', () => {
  const nest = (levels: number): unknown => (levels === 0 ? 1 : { a: nest(levels - 1) });
  it.each([
    ['blank text', '  \n', { kind: 'unset' }],
    ['not JSON', '{a:', { kind: 'problem', problem: '/: valid_json' }],
    ['an array', '[1]', { kind: 'problem', problem: '/: object_required' }],
    ['null', 'null', { kind: 'problem', problem: '/: object_required' }],
    ['a string', '"x"', { kind: 'problem', problem: '/: object_required' }],
    ['max_tokens', '{"max_tokens": 3}', { kind: 'problem', problem: '/max_tokens: protected_path' }],
    ['api-key', '{"ok": {"api-key": 1}}', { kind: 'problem', problem: '/ok/api-key: protected_path' }],
    ['Api_Key', '{"Api_Key": "x"}', { kind: 'problem', problem: '/Api_Key: protected_path' }],
    ['base.URL', '{"base.URL": "x"}', { kind: 'problem', problem: '/base.URL: protected_path' }],
    ['a null member', '{"a": {"b": null}}', { kind: 'problem', problem: '/a/b: non_null' }],
    ['17 levels', JSON.stringify(nest(17)), { kind: 'problem', problem: `${'/a'.repeat(17)}: max_depth` }],
    ['16 levels', JSON.stringify(nest(16)), { kind: 'value', value: nest(16) }],
    ['an array holding a null member', '{"a": [{"b": null}]}', { kind: 'value', value: { a: [{ b: null }] } }],
    ['the first stop in member order', '{"x": null, "token": 1}', { kind: 'problem', problem: '/x: non_null' }],
  ])('%s', (_name, text, expected) => {
    expect(checkObjectDraft(text)).toEqual(expected);
  });
});

describe('checkModelConfigDraft', () => {
  const claude = (roles: Record<string, unknown>) =>
    ({ version: 1, claude: { primary: { model: 'p' }, ...roles } }) as ModelConfig;
  it.each<[string, ModelConfig, string, string]>([
    ['a fable that inherits', claude({ fable: { inherit_primary: true } }), '', ''],
    ['a fable without a model', claude({ fable: { model: '' } }), '', '/claude/fable/model: required'],
    ['a missing haiku', claude({ sonnet: { inherit_primary: true } }), '', ''],
    ['an opus without a model', claude({ opus: { name: 'x' } }), '', '/claude/opus/model: required'],
    ['an empty primary', { version: 1, claude: { primary: { model: '' } } }, '', '/claude/primary/model: required'],
    ['a second section', { version: 1, claude: { primary: { model: 'p' } }, codex: { model: 'c' } }, '', '/: single_agent_required'],
    ['extra text that is not JSON', claude({}), '{', '/claude/extra/: valid_json'],
    ['an extra member that is null', claude({}), '{"a": null}', '/claude/extra/a: non_null'],
  ])('claude: %s', (_name, config, extra, problem) => {
    expect(checkModelConfigDraft(config, 'claude', extra)).toBe(problem);
  });

  // opencode takes a model's limit only with both members, each a whole number from 1 on.
  it.each<[string, unknown, string]>([
    ['both members', { context: 1000, output: 5000 }, ''],
    ['both and an input', { context: 1000, output: 10, input: 1000 }, ''],
    ['only the output', { output: 5000 }, 'context'],
    ['only the context', { context: 1000 }, 'output'],
    ['a context of 0', { context: 0, output: 1 }, 'context: whole_number'],
    ['a fraction', { context: 10, output: 1.5 }, 'output: whole_number'],
    ['past the largest', { context: 9007199254740992, output: 1 }, 'context: whole_number'],
    ['a text', { context: '10', output: 1 }, 'context: whole_number'],
    ['no object', 5, 'context: positive_integer'],
  ])('opencode limit with %s', (_name, limit, problem) => {
    const config = { version: 1, opencode: { default_model: 'm1', models: { m1: { limit } } } } as unknown as ModelConfig;
    const missing = /^(context|output)$/.test(problem) ? `${problem}: positive_integer` : problem;
    expect(checkModelConfigDraft(config, 'opencode', '')).toBe(missing === '' ? '' : `/opencode/models/m1/limit/${missing}`);
  });

  // The number members of Claude and Codex follow the one rule of every number field.
  it.each<[string, 'claude' | 'codex', string, unknown, string]>([
    ['a Claude context window', 'claude', 'context_window', 200000, ''],
    ['a Claude context window of 0', 'claude', 'context_window', 0, 'whole_number'],
    ['Claude output tokens as text', 'claude', 'max_output_tokens', '8192', 'whole_number'],
    ['a Codex context window past the largest', 'codex', 'context_window', 9007199254740992, 'whole_number'],
    ['a Codex compact limit', 'codex', 'auto_compact_token_limit', 9007199254740991, ''],
    ['a fractional Codex compact limit', 'codex', 'auto_compact_token_limit', 1.5, 'whole_number'],
  ])('%s', (_name, agent, member, value, rule) => {
    const section = agent === 'claude' ? { primary: { model: 'p' }, [member]: value } : { model: 'c', [member]: value };
    const config = { version: 1, [agent]: section } as unknown as ModelConfig;
    expect(checkModelConfigDraft(config, agent, '')).toBe(rule === '' ? '' : `/${agent}/${member}: ${rule}`);
  });

  it('opencode needs a default model and at least one model', () => {
    const models = { m1: {} };
    expect(checkModelConfigDraft({ version: 1, opencode: { models, default_model: '' } }, 'opencode', '')).toBe(
      '/opencode/default_model: required',
    );
    expect(checkModelConfigDraft({ version: 1, opencode: { models: {}, default_model: 'm1' } }, 'opencode', '')).toBe(
      '/opencode/default_model: required',
    );
    const good = { version: 1, opencode: { models, default_model: 'm1' } };
    expect(checkModelConfigDraft(good, 'opencode', '')).toBe('');
    const errors = new Map([
      ['/opencode/models/m1/options', '/: valid_json'],
      ['/opencode/models/m1/extra', '/x: non_null'],
    ]);
    expect(checkModelConfigDraft(good, 'opencode', '', errors)).toBe('/opencode/models/m1/options: /: valid_json');
  });

  it('codex needs a model', () => {
    expect(checkModelConfigDraft({ version: 1, codex: { model: '' } }, 'codex', '')).toBe('/codex/model: required');
    expect(checkModelConfigDraft({ version: 1, codex: { model: 'c' } }, 'codex', '')).toBe('');
  });
});

describe('extra text', () => {
  it('reads the section extra as indented JSON, nothing for opencode or an empty object', () => {
    expect(extraTextOf({ version: 1, codex: { model: 'c', extra: { a: 1 } } }, 'codex')).toBe('{\n  "a": 1\n}');
    expect(extraTextOf({ version: 1, codex: { model: 'c', extra: {} } }, 'codex')).toBe('');
    expect(extraTextOf({ version: 1, opencode: { extra: { a: 1 } } }, 'opencode')).toBe('');
  });
  it('writes claude extras as texts and codex extras unchanged', () => {
    const claude = { version: 1, claude: { primary: { model: 'p' }, extra: { old: 'x' } } } as ModelConfig;
    const applied = applyExtraText(claude, 'claude', '{"n": 3, "b": true, "s": "t"}');
    expect(applied.claude?.extra).toEqual({ n: '3', b: 'true', s: 't' });
    expect(claude.claude?.extra).toEqual({ old: 'x' });
    expect(applyExtraText(claude, 'claude', '').claude).not.toHaveProperty('extra');
    expect(applyExtraText(claude, 'claude', '{"a": null}').claude).not.toHaveProperty('extra');
    const codex = { version: 1, codex: { model: 'c' } } as ModelConfig;
    expect(applyExtraText(codex, 'codex', '{"n": 3}').codex?.extra).toEqual({ n: 3 });
    const opencode = { version: 1, opencode: { models: {} } } as ModelConfig;
    expect(applyExtraText(opencode, 'opencode', '{"n": 3}')).toEqual(opencode);
  });
});

describe('checkAgentPreview', () => {
  const good = {
    revision_token: 'r',
    model_config: { version: 1, codex: { model: 'c' } },
    fragments: [{ agent: 'codex', role: 'config', path: '/c', content: 'x' }],
    files: [{ agent: 'codex', mode: 'merge', path: '/c', operation: 'replace' }],
    drifted_agents: [],
    managed_collisions: [],
    state_change: { path: '/state', operation: 'replace', agent: '', mode: '' },
  };
  const rebuild = { ...good, files: [{ agent: 'codex', mode: 'rebuild', path: '/c', operation: 'replace' }] };
  it.each<[string, unknown, 'merge' | 'rebuild', boolean]>([
    ['a merge preview', good, 'merge', true],
    ['a rebuild preview', rebuild, 'rebuild', true],
    ['a second Agent fragment', { ...good, fragments: [{ agent: 'claude' }] }, 'merge', false],
    ['a second Agent section', { ...good, model_config: { version: 1, codex: {}, claude: {} } }, 'merge', false],
    ['a drifted other Agent', { ...good, drifted_agents: ['claude'] }, 'merge', false],
    ['a collision of another Agent', { ...good, managed_collisions: [{ agent: 'opencode' }] }, 'merge', false],
    ['a state change naming an agent', { ...good, state_change: { agent: 'codex' } }, 'merge', false],
    ['a state backup naming a mode', { ...good, state_backup: { mode: 'merge' } }, 'merge', false],
    ['a merge target with a rebuild file', rebuild, 'merge', false],
    ['a rebuild target without rebuild files', good, 'rebuild', false],
    [
      'a rebuild target with a merge file of its Agent',
      { ...rebuild, files: [...rebuild.files, { agent: 'codex', mode: 'merge', path: '/d' }] },
      'rebuild',
      false,
    ],
    ['two rebuild files on one path', { ...rebuild, files: [...rebuild.files, ...rebuild.files] }, 'rebuild', false],
    ['no preview', null, 'merge', false],
  ])('%s', (_name, preview, mode, accepted) => {
    expect(checkAgentPreview(preview, { agent: 'codex', mode })).toBe(accepted);
  });
});

describe('checkWriteResult', () => {
  it.each<[string, unknown, boolean]>([
    ['one entry', { agents: [{ agent: 'codex', success: true }] }, true],
    ['a failed entry', { agents: [{ agent: 'codex', success: false, error_code: 'X' }] }, true],
    ['two entries', { agents: [{ agent: 'codex', success: true }, { agent: 'codex', success: true }] }, false],
    ['success as text', { agents: [{ agent: 'codex', success: 'true' }] }, false],
    ['another Agent', { agents: [{ agent: 'claude', success: true }] }, false],
    ['no list', {}, false],
  ])('%s', (_name, answer, accepted) => {
    expect(checkWriteResult(answer, 'codex')).toBe(accepted);
  });
});

describe('wholeNumberOf', () => {
  it.each<[string, number | undefined]>([
    ['1', 1],
    ['007', 7],
    ['9007199254740991', 9007199254740991],
    ['9007199254740992', undefined],
    ['0', undefined],
    ['', undefined],
    ['abc', undefined],
    ['1e', undefined],
    ['1e5', undefined],
    ['1.5', undefined],
    ['-3', undefined],
    [' 8', undefined],
    ['٣', undefined],
  ])('%j reads as %s', (text, value) => {
    expect(wholeNumberOf(text)).toBe(value);
  });
});

describe('draftProblemHint', () => {
  it.each([
    ['/claude/haiku/model: required', 'agents.hint.roleModel', { role: 'haiku' }],
    ['/opencode/default_model: required', 'agents.hint.opencodeDefault', {}],
    ['/codex/model: required', 'agents.hint.codexModel', {}],
    ['/opencode/models/gpt-a/name: name', 'agents.hint.modelField', { path: '/opencode/models/gpt-a/name' }],
    ['/claude/extra/: valid_json', 'agents.hint.extra', { path: '/claude/extra/: valid_json' }],
    ['/opencode/models/gpt-a/limit/context: positive_integer', 'agents.hint.limit.context', { model: 'gpt-a' }],
    ['/opencode/models/org/m/limit/output: positive_integer', 'agents.hint.limit.output', { model: 'org/m' }],
    ['/opencode/models/org/m/limit/context: whole_number', 'agents.hint.limitNumber', { model: 'org/m', field: 'context' }],
    ['/claude/max_output_tokens: whole_number', 'agents.hint.number', { field: '/claude/max_output_tokens' }],
    ['/codex/auto_compact_token_limit: whole_number', 'agents.hint.number', { field: '/codex/auto_compact_token_limit' }],
    [
      '/opencode/models/org/m/options: /maxTokens: protected_path',
      'agents.hint.modelObject',
      { model: 'org/m', field: 'options', problem: '/maxTokens: protected_path' },
    ],
    ['/: single_agent_required', 'agents.hint.invalid', { path: '/: single_agent_required' }],
  ])('%s reads as %s', (problem, key, params) => {
    expect(draftProblemHint(problem)).toEqual({ key, params });
  });
});
