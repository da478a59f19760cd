import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import type { AgentId, ModelConfig } from '@/lib/bridge/types';
import { addTexts } from '@/lib/i18n/dictionaries';
import { agentsTexts } from '@/lib/i18n/families/agents';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import type { DraftState } from '../agentRules';
import { ModelConfigEditor } from './ModelConfigEditor';

// Drawn alone here, without the section that brings the Agents texts.
addTexts(agentsTexts);

const MODELS = ['gpt-a', 'gpt-b', 'claude-x'];

// The editor inside a stand-in for the panel, which keeps the latest draft and state.
function mount(agent: AgentId, initial: ModelConfig, disabled = false) {
  window.localStorage.setItem('lorq-router.language', 'en');
  const seen: { config: ModelConfig; state: DraftState } = { config: initial, state: { error: '', hasLocalDraft: false } };
  function Host() {
    const [config, setConfig] = useState(initial);
    return (
      <ModelConfigEditor
        target={{ agent, mode: 'merge' }}
        models={MODELS}
        config={config}
        disabled={disabled}
        resetToken={0}
        onChange={(next) => {
          seen.config = next;
          setConfig(next);
        }}
        onDraftState={(state) => {
          seen.state = state;
        }}
      />
    );
  }
  render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <Host />
    </LanguageProvider>,
  );
  return seen;
}

const change = (element: HTMLElement, value: string) => act(async () => void fireEvent.change(element, { target: { value } }));
const click = (element: HTMLElement) => act(async () => void fireEvent.click(element));

describe('Claude section', () => {
  const start: ModelConfig = {
    version: 1,
    claude: {
      primary: { model: 'gpt-a', name: 'Mine', context: '1m' },
      haiku: { inherit_primary: true },
      sonnet: { inherit_primary: true },
      opus: { inherit_primary: true },
    },
  };

  it('picking another primary model drops its display name and context', async () => {
    const seen = mount('claude', start);
    await change(screen.getByLabelText('Primary model'), 'gpt-b');
    expect(seen.config.claude?.primary).toEqual({ model: 'gpt-b' });
  });

  it('clearing an inherit box asks for a model until one is chosen', async () => {
    const seen = mount('claude', start);
    await click(screen.getByLabelText('haiku inherits primary'));
    expect(seen.config.claude?.haiku).toEqual({ model: '' });
    expect(seen.state.error).toBe('/claude/haiku/model: required');
    await change(screen.getByLabelText('haiku model'), 'claude-x');
    expect(seen.state.error).toBe('');
  });

  it('adds and removes Fable', async () => {
    const seen = mount('claude', start);
    await click(screen.getByLabelText('Enable Fable'));
    expect(seen.config.claude?.fable).toEqual({ inherit_primary: true });
    await click(screen.getByLabelText('Enable Fable'));
    expect(seen.config.claude).not.toHaveProperty('fable');
  });

  it('keeps the last valid extra while the typed text has a problem, and turns values into text', async () => {
    const seen = mount('claude', start);
    const area = screen.getByLabelText('Claude Code extra JSON object');
    await change(area, '{"FLAG": 1}');
    expect(seen.config.claude?.extra).toEqual({ FLAG: '1' });
    await change(area, '{"FLAG": ');
    expect(seen.config.claude?.extra).toEqual({ FLAG: '1' });
    expect(seen.state).toEqual({ error: '/claude/extra/: valid_json', hasLocalDraft: true });
    expect(screen.getByRole('alert')).toHaveTextContent('This is not valid JSON.');
  });
});

describe('OpenCode section', () => {
  const start: ModelConfig = { version: 1, opencode: { default_model: '', models: {} } };

  it('makes the only ticked model the default and empties the default when its entry is cleared', async () => {
    const seen = mount('opencode', start);
    const list = screen.getByRole('group', { name: 'Selected OpenCode models' });
    await click(within(list).getByLabelText('gpt-a'));
    expect(seen.config.opencode).toEqual({ default_model: 'gpt-a', models: { 'gpt-a': {} } });
    // A second model leaves the choice made.
    await click(within(list).getByLabelText('gpt-b'));
    expect(seen.config.opencode?.default_model).toBe('gpt-a');
    await click(within(list).getByLabelText('gpt-b'));
    await change(screen.getByLabelText('Default model'), 'gpt-a');
    expect(seen.config.opencode).toEqual({ default_model: 'gpt-a', models: { 'gpt-a': {} } });
    expect(seen.state.error).toBe('');
    await click(within(list).getByLabelText('gpt-a'));
    expect(seen.config.opencode).toEqual({ default_model: '', models: {} });
    expect(seen.state.error).toBe('/opencode/default_model: required');
  });

  // opencode takes a limit only whole: one typed alone writes nothing, and the other is marked.
  describe('token limits', () => {
    const one = { version: 1, opencode: { default_model: 'gpt-a', models: { 'gpt-a': {} } } } as ModelConfig;
    const limitOf = (seen: { config: ModelConfig }) =>
      ((seen.config.opencode?.models as Record<string, Record<string, unknown>> | undefined)?.['gpt-a'])?.limit;

    it.each([
      ['Output limit', 'Context limit', 'context'],
      ['Context limit', 'Output limit', 'output'],
    ] as const)('typing only the %s marks the %s and invents no value', async (typed, other, missing) => {
      const seen = mount('opencode', one);
      await change(screen.getByLabelText(typed), '8000');
      expect(limitOf(seen)).toBeUndefined();
      expect(seen.state).toEqual({ error: `/opencode/models/gpt-a/limit/${missing}: positive_integer`, hasLocalDraft: true });
      const marked = screen.getByLabelText(other);
      expect(marked).toHaveAttribute('aria-invalid', 'true');
      expect(screen.getByLabelText(typed)).toHaveAttribute('aria-invalid', 'false');
      expect(marked.closest('.limit-field')).toHaveTextContent(`Required: “${typed}” is set`);
      // Emptying it again leaves no limit and no problem.
      await change(screen.getByLabelText(typed), '');
      expect(limitOf(seen)).toBeUndefined();
      expect(seen.state).toEqual({ error: '', hasLocalDraft: false });
      expect(marked).toHaveAttribute('aria-invalid', 'false');
    });

    it('writes exactly the two numbers typed, keeps the input limit, and drops the limit only when both are empty', async () => {
      const seen = mount('opencode', {
        version: 1,
        opencode: { default_model: 'gpt-a', models: { 'gpt-a': { limit: { context: 100, input: 50, output: 10 } } } },
      });
      await change(screen.getByLabelText('Context limit'), '200000');
      await change(screen.getByLabelText('Output limit'), '32000');
      expect(limitOf(seen)).toEqual({ context: 200000, input: 50, output: 32000 });
      expect(seen.state.error).toBe('');
      // One emptied: the draft keeps its last whole limit while the other field is marked.
      await change(screen.getByLabelText('Context limit'), '');
      expect(limitOf(seen)).toEqual({ context: 200000, input: 50, output: 32000 });
      expect(seen.state.error).toBe('/opencode/models/gpt-a/limit/context: positive_integer');
      await change(screen.getByLabelText('Output limit'), '');
      expect(limitOf(seen)).toBeUndefined();
      expect(seen.state).toEqual({ error: '', hasLocalDraft: false });
    });

    // Text is no number either, not a limit left empty.
    it.each(['0', '1.5', '9007199254740992', 'abc', '12k', '1e5', ' 8'])('refuses %j as a limit', async (value) => {
      const seen = mount('opencode', one);
      await change(screen.getByLabelText('Context limit'), value);
      await change(screen.getByLabelText('Output limit'), '10');
      expect(limitOf(seen)).toBeUndefined();
      expect(seen.state.error).toBe('/opencode/models/gpt-a/limit/context: whole_number');
      const field = screen.getByLabelText('Context limit').closest('.limit-field');
      expect(field).toHaveTextContent('Enter a whole number from 1 to');
      expect(field).not.toHaveTextContent('Required');
      expect(screen.getByLabelText('Context limit')).toHaveValue(value);
    });

    it('text in both fields marks both as no whole number and leaves the draft unready', async () => {
      const seen = mount('opencode', one);
      await change(screen.getByLabelText('Context limit'), 'abc');
      await change(screen.getByLabelText('Output limit'), 'abc');
      expect(limitOf(seen)).toBeUndefined();
      expect(seen.state.error).toBe('/opencode/models/gpt-a/limit/context: whole_number');
      for (const label of ['Context limit', 'Output limit']) {
        expect(screen.getByLabelText(label)).toHaveAttribute('aria-invalid', 'true');
        expect(screen.getByLabelText(label).closest('.limit-field')).toHaveTextContent('Enter a whole number from 1 to');
      }
    });

    it('a stored limit with one member is a problem of the draft, shown marked', async () => {
      const seen = mount('opencode', {
        version: 1,
        opencode: { default_model: 'gpt-a', models: { 'gpt-a': { limit: { output: 10 } } } },
      } as unknown as ModelConfig);
      expect(seen.state.error).toBe('/opencode/models/gpt-a/limit/context: positive_integer');
      expect(screen.getByLabelText('Context limit')).toHaveAttribute('aria-invalid', 'true');
    });
  });

  it('reports a typed invalid options object as a field error and removes options when emptied', async () => {
    const seen = mount('opencode', {
      version: 1,
      opencode: { default_model: 'gpt-a', models: { 'gpt-a': { options: { effort: 'high' } } } },
    });
    const area = screen.getByLabelText('Model options JSON');
    expect((area as HTMLTextAreaElement).value).toBe('{\n  "effort": "high"\n}');
    await change(area, '{"effort": null}');
    expect(seen.config.opencode?.models).toEqual({ 'gpt-a': { options: { effort: 'high' } } });
    expect(seen.state).toEqual({ error: '/opencode/models/gpt-a/options: /effort: non_null', hasLocalDraft: true });
    expect(screen.getByRole('alert')).toHaveTextContent('The member “effort” is null: give it a value or remove it (/effort).');
    await change(area, '');
    expect(seen.config.opencode?.models).toEqual({ 'gpt-a': {} });
    expect(seen.state).toEqual({ error: '', hasLocalDraft: false });
  });

  it('names a refused option member and the word that keeps it out', async () => {
    const seen = mount('opencode', { version: 1, opencode: { default_model: 'gpt-a', models: { 'gpt-a': {} } } });
    await change(screen.getByLabelText('Model options JSON'), '{"maxTokens": 1024}');
    expect(seen.state.error).toBe('/opencode/models/gpt-a/options: /maxTokens: protected_path');
    expect(screen.getByRole('alert')).toHaveTextContent('The member “maxTokens” is refused: its name contains “token”.');
  });

  it('appends and removes modalities, dropping empty directions', async () => {
    const seen = mount('opencode', { version: 1, opencode: { default_model: 'gpt-a', models: { 'gpt-a': {} } } });
    const input = screen.getByRole('group', { name: 'Input modalities' });
    await click(within(input).getByLabelText('image'));
    await click(within(input).getByLabelText('text'));
    expect(seen.config.opencode?.models).toEqual({ 'gpt-a': { modalities: { input: ['image', 'text'] } } });
    await click(within(input).getByLabelText('image'));
    await click(within(input).getByLabelText('text'));
    expect(seen.config.opencode?.models).toEqual({ 'gpt-a': {} });
  });
});

describe('Codex section', () => {
  it('the compaction scope replaces the extra object and the extra editor shows it', async () => {
    const seen = mount('codex', { version: 1, codex: { model: 'gpt-a', extra: { other: 1 } } });
    await change(screen.getByLabelText('Auto compact scope'), 'total');
    expect(seen.config.codex?.extra).toEqual({ model_auto_compact_token_limit_scope: 'total' });
    expect((screen.getByLabelText('Codex extra JSON object') as HTMLTextAreaElement).value).toBe(
      '{\n  "model_auto_compact_token_limit_scope": "total"\n}',
    );
    await change(screen.getByLabelText('Auto compact scope'), '');
    expect(seen.config.codex).toEqual({ model: 'gpt-a' });
  });

  it('with the disabled flag nothing changes while the search still filters, in any letter case', async () => {
    const seen = mount('codex', { version: 1, codex: { model: 'gpt-a' } }, true);
    expect(screen.getByLabelText('Active model')).toBeDisabled();
    await change(screen.getByLabelText('Search models'), 'GPT');
    const list = screen.getByRole('list', { name: 'Available model catalog' });
    expect(within(list).getAllByRole('listitem').map((item) => item.textContent)).toEqual(['gpt-a', 'gpt-b']);
    await change(screen.getByLabelText('Search models'), 'nothing');
    expect(within(list).getByRole('listitem')).toHaveTextContent('No matching models');
    expect(seen.config).toEqual({ version: 1, codex: { model: 'gpt-a' } });
  });
});

// Every number field of the page takes a whole number from 1 on by one rule: text that breaks
// it is marked, kept as typed and reported at the member's path (so no preview is asked),
// and the draft keeps its last whole value until the text is whole again or emptied.
describe('number fields', () => {
  const claude = {
    version: 1,
    claude: { primary: { model: 'gpt-a' }, context_window: 100, haiku: { inherit_primary: true } },
  } as ModelConfig;
  const codex = { version: 1, codex: { model: 'gpt-a', context_window: 100 } } as ModelConfig;
  const FIELDS = [
    ['claude', claude, 'Claude context window', 'context_window'],
    ['claude', claude, 'Claude max output tokens', 'max_output_tokens'],
    ['codex', codex, 'Context window', 'context_window'],
    ['codex', codex, 'Auto compact token limit', 'auto_compact_token_limit'],
  ] as const;
  const memberOf = (seen: { config: ModelConfig }, agent: 'claude' | 'codex', member: string) =>
    (seen.config[agent] as Record<string, unknown> | undefined)?.[member];

  describe.each(FIELDS)('%s: %s', (agent, start, label, member) => {
    const before = (start[agent] as Record<string, unknown>)[member];
    it.each(['abc', '1e', '1e5', '0', '1.5', ' 8', '9007199254740992'])('marks %j and keeps the member as it was', async (text) => {
      const seen = mount(agent, start);
      await change(screen.getByLabelText(label), text);
      expect(screen.getByLabelText(label)).toHaveValue(text);
      expect(screen.getByLabelText(label)).toHaveAttribute('aria-invalid', 'true');
      expect(screen.getByLabelText(label).closest('.number-field')).toHaveTextContent('Enter a whole number from 1 to 9007199254740991.');
      expect(memberOf(seen, agent, member)).toBe(before);
      expect(seen.state).toEqual({ error: `/${agent}/${member}: whole_number`, hasLocalDraft: true });
    });

    it('takes a whole number, and an emptied field as no value', async () => {
      const seen = mount(agent, start);
      await change(screen.getByLabelText(label), 'abc');
      await change(screen.getByLabelText(label), '4096');
      expect(memberOf(seen, agent, member)).toBe(4096);
      expect(seen.state).toEqual({ error: '', hasLocalDraft: false });
      expect(screen.getByLabelText(label)).toHaveAttribute('aria-invalid', 'false');
      await change(screen.getByLabelText(label), '1e');
      await change(screen.getByLabelText(label), '');
      expect(seen.config[agent]).not.toHaveProperty(member);
      expect(seen.state).toEqual({ error: '', hasLocalDraft: false });
    });
  });

  it('a stored value that is no whole number is shown marked and is a problem of the draft', async () => {
    const seen = mount('codex', { version: 1, codex: { model: 'gpt-a', auto_compact_token_limit: 1.5 } } as ModelConfig);
    expect(screen.getByLabelText('Auto compact token limit')).toHaveValue('1.5');
    expect(screen.getByLabelText('Auto compact token limit')).toHaveAttribute('aria-invalid', 'true');
    expect(seen.state.error).toBe('/codex/auto_compact_token_limit: whole_number');
  });

  it('with two fields marked the draft stays unready until both are mended', async () => {
    const seen = mount('claude', claude);
    await change(screen.getByLabelText('Claude context window'), 'abc');
    await change(screen.getByLabelText('Claude max output tokens'), '1e');
    expect(seen.state.error).toBe('/claude/context_window: whole_number');
    await change(screen.getByLabelText('Claude context window'), '200000');
    expect(seen.state.error).toBe('/claude/max_output_tokens: whole_number');
    await change(screen.getByLabelText('Claude max output tokens'), '8192');
    expect(seen.state).toEqual({ error: '', hasLocalDraft: false });
    expect(seen.config.claude).toMatchObject({ context_window: 200000, max_output_tokens: 8192 });
  });
});

describe('Catalog list', () => {
  const catalog = () => screen.getByRole('list', { name: 'Available model catalog' });
  const pick = (id: string) => click(within(catalog()).getByRole('button', { name: id }));

  it.each([
    ['claude', { version: 1, claude: { primary: { model: 'gpt-a', name: 'Mine' } } }, 'Primary model', 'claude'],
    ['codex', { version: 1, codex: { model: 'gpt-a' } }, 'Active model', 'codex'],
  ] as const)('a click selects the %s model as its drop-down does', async (agent, start, label, key) => {
    const seen = mount(agent, start as ModelConfig);
    await pick('gpt-b');
    expect((screen.getByLabelText(label) as HTMLSelectElement).value).toBe('gpt-b');
    const section = seen.config[key] as Record<string, unknown>;
    expect(agent === 'claude' ? section.primary : section.model).toEqual(agent === 'claude' ? { model: 'gpt-b' } : 'gpt-b');
    expect(within(catalog()).getByRole('button', { name: 'gpt-b' })).toHaveAttribute('aria-pressed', 'true');
    expect(within(catalog()).getByRole('button', { name: 'gpt-a' })).toHaveAttribute('aria-pressed', 'false');
  });

  it('a click ticks an OpenCode model, the only one becoming the default, and never unticks', async () => {
    const seen = mount('opencode', { version: 1, opencode: { default_model: '', models: {} } });
    await pick('gpt-a');
    expect(seen.config.opencode).toEqual({ default_model: 'gpt-a', models: { 'gpt-a': {} } });
    await pick('gpt-a');
    await pick('gpt-b');
    expect(seen.config.opencode).toEqual({ default_model: 'gpt-a', models: { 'gpt-a': {}, 'gpt-b': {} } });
  });

  it('selects nothing while the editor is disabled', async () => {
    const seen = mount('codex', { version: 1, codex: { model: 'gpt-a' } }, true);
    expect(within(catalog()).getByRole('button', { name: 'gpt-b' })).toBeDisabled();
    await pick('gpt-b');
    expect(seen.config).toEqual({ version: 1, codex: { model: 'gpt-a' } });
  });
});
