import {
  useEffect,
  useId,
  useImperativeHandle,
  useMemo,
  useRef,
  useState,
  type ComponentProps,
  type ReactNode,
  type Ref,
} from 'react';
import { AGENT_DISPLAY_NAMES } from '@/lib/agents';
import type { JsonObject, JsonValue, ModelConfig } from '@/lib/bridge/types';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import {
  applyExtraText,
  checkModelConfigDraft,
  checkObjectDraft,
  extraTextOf,
  objectDraftProblem,
  WHOLE_NUMBER,
  wholeNumberOf,
  type AgentTarget,
  type DraftState,
} from '../agentRules';
import { objectProblemText } from '../draftProblemText';

export interface EditorSnapshot {
  readonly config: ModelConfig;
  readonly error: string;
  readonly hasLocalDraft: boolean;
}

export interface ModelConfigEditorHandle {
  getSnapshot(): EditorSnapshot;
}

export interface ModelConfigEditorProps {
  readonly target: AgentTarget;
  readonly models: readonly string[];
  readonly config: ModelConfig;
  readonly disabled: boolean;
  readonly resetToken: number;
  readonly before?: ReactNode;
  readonly after?: ReactNode;
  readonly onChange: (config: ModelConfig) => void;
  readonly onDraftState: (state: DraftState) => void;
  readonly ref?: Ref<ModelConfigEditorHandle>;
}

type Section = Record<string, JsonValue>;

const MAX_NUMBER = Number.MAX_SAFE_INTEGER;
const CLAUDE_ROLES = ['haiku', 'sonnet', 'opus'] as const;
const BOOLEAN_FIELDS = ['reasoning', 'attachment', 'tool_call', 'temperature'] as const;
const MODALITIES = ['text', 'audio', 'image', 'video', 'pdf'] as const;
const INTERLEAVED = ['true', 'reasoning', 'reasoning_content', 'reasoning_details'] as const;
const OBJECT_FIELDS = [
  ['options', 'agents.optionsJson'],
  ['variants', 'agents.variantsJson'],
  ['extra', 'agents.modelExtraJson'],
] as const;
const CODEX_ENUMS = [
  ['reasoning_effort', 'agents.reasoningEffort', ['none', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max', 'ultra']],
  ['reasoning_summary', 'agents.reasoningSummary', ['auto', 'concise', 'detailed', 'none']],
  ['verbosity', 'agents.verbosity', ['low', 'medium', 'high']],
] as const;
const COMPACT_SCOPE = 'model_auto_compact_token_limit_scope';

function isObject(value: unknown): value is Section {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function indented(value: unknown): string {
  return isObject(value) ? JSON.stringify(value, null, 2) : '';
}

function setMember(object: Section, key: string, value: JsonValue | undefined): void {
  if (value === undefined) delete object[key];
  else object[key] = value;
}

export function ModelConfigEditor({
  target,
  models,
  config,
  disabled,
  resetToken,
  before,
  after,
  onChange,
  onDraftState,
  ref,
}: ModelConfigEditorProps) {
  const { t, language } = useLanguage();
  const { agent } = target;
  const [search, setSearch] = useState('');
  const [extraText, setExtraText] = useState(() => extraTextOf(config, agent));
  const [fieldErrors, setFieldErrors] = useState<ReadonlyMap<string, string>>(() => new Map());
  const latestDraft = useRef(config);
  const latestExtra = useRef(extraText);
  const latestErrors = useRef(fieldErrors);
  const seenConfig = useRef(config);
  const seenReset = useRef(resetToken);
  if (seenConfig.current !== config) {
    seenConfig.current = config;
    latestDraft.current = config;
  }
  // A new reset token re-derives every local text from the draft.
  if (seenReset.current !== resetToken) {
    seenReset.current = resetToken;
    const text = extraTextOf(config, agent);
    latestExtra.current = text;
    latestErrors.current = new Map();
    setExtraText(text);
    setFieldErrors(latestErrors.current);
  }

  const problem = checkModelConfigDraft(config, agent, extraText, fieldErrors);
  const hasLocalDraft = objectDraftProblem(extraText) !== '' || fieldErrors.size > 0;
  const reports = useRef(onDraftState);
  reports.current = onDraftState;
  useEffect(() => {
    reports.current({ error: problem, hasLocalDraft });
  }, [problem, hasLocalDraft]);
  useEffect(() => () => reports.current({ error: '', hasLocalDraft: false }), []);

  useImperativeHandle(ref, () => ({
    getSnapshot: () => {
      const draft = latestDraft.current;
      const error = checkModelConfigDraft(draft, agent, latestExtra.current, latestErrors.current);
      const local = objectDraftProblem(latestExtra.current) !== '' || latestErrors.current.size > 0;
      return {
        config: error === '' ? applyExtraText(draft, agent, latestExtra.current) : draft,
        error,
        hasLocalDraft: local,
      };
    },
  }));

  const emit = (next: ModelConfig) => {
    latestDraft.current = next;
    onChange(next);
  };
  // Every form field: only its member changes, then the valid extra text is applied.
  const changeSection = (change: (section: Section) => void) => {
    const next = copy(latestDraft.current) as unknown as Record<string, JsonValue>;
    const section = isObject(next[agent]) ? (next[agent] as Section) : {};
    change(section);
    next[agent] = section;
    let draft = next as unknown as ModelConfig;
    if (objectDraftProblem(latestExtra.current) === '') draft = applyExtraText(draft, agent, latestExtra.current);
    emit(draft);
  };
  const changeExtra = (text: string) => {
    latestExtra.current = text;
    setExtraText(text);
    if (objectDraftProblem(text) === '') emit(applyExtraText(latestDraft.current, agent, text));
  };
  const setFieldError = (key: string, fieldProblem: string | null) => {
    const next = new Map(latestErrors.current);
    if (fieldProblem === null) next.delete(key);
    else next.set(key, fieldProblem);
    if (next.size === latestErrors.current.size && [...next].every(([k, v]) => latestErrors.current.get(k) === v)) return;
    latestErrors.current = next;
    setFieldErrors(next);
  };
  // The Codex compaction scope replaces the whole extra object and shows it in the extra editor.
  const changeScope = (scope: string) => {
    const next = copy(latestDraft.current) as unknown as Record<string, JsonValue>;
    const section = isObject(next.codex) ? (next.codex as Section) : {};
    if (scope === '') delete section.extra;
    else section.extra = { [COMPACT_SCOPE]: scope };
    next.codex = section;
    const draft = next as unknown as ModelConfig;
    const text = extraTextOf(draft, 'codex');
    latestExtra.current = text;
    setExtraText(text);
    emit(draft);
  };

  const needle = search.toLocaleLowerCase(language);
  const matches = useMemo(
    () => models.filter((id) => id.toLocaleLowerCase(language).includes(needle)),
    [models, needle, language],
  );
  const section = (config as unknown as Record<string, unknown>)[agent];
  const picked = pickedModel(agent, section);
  // A click in the catalog does what the model drop-down does (OpenCode: ticks the model).
  const pick = (id: string) =>
    changeSection((own) => {
      if (agent === 'claude') own.primary = { model: id };
      else if (agent === 'codex') own.model = id;
      else {
        const entries = isObject(own.models) ? (own.models as Section) : {};
        if (!Object.hasOwn(entries, id)) entries[id] = {};
        own.models = entries;
        const ids = Object.keys(entries);
        if ((typeof own.default_model !== 'string' || own.default_model === '') && ids.length === 1) {
          own.default_model = ids[0] as string;
        }
      }
    });

  return (
    <div className="model-config-editor">
      <aside className="catalog-rail">
        <p className="overline">{t('agents.commonCatalog')}</p>
        <strong>{t('agents.modelCount', { count: models.length })}</strong>
        <div className="model-catalog">
          <label className="catalog-search">
            <span>{t('agents.catalogSearch')}</span>
            <input type="search" value={search} onChange={(event) => setSearch(event.target.value)} />
          </label>
          <ul className="catalog-list" aria-label={t('agents.catalogLabel')}>
            {matches.map((id) => (
              <li key={id} className={picked.includes(id) ? 'catalog-model is-selected' : 'catalog-model'}>
                <button
                  type="button"
                  className="catalog-model__pick"
                  aria-pressed={picked.includes(id)}
                  disabled={disabled || !isObject(section)}
                  onClick={() => pick(id)}
                >
                  <code>{redactSecrets(id)}</code>
                </button>
              </li>
            ))}
            {matches.length === 0 && <li className="catalog-model">{t('agents.catalogEmptySearch')}</li>}
          </ul>
        </div>
      </aside>
      <div className="config-panels">
        {before}
        <fieldset className="agent-config-fields" disabled={disabled}>
          {isObject(section) && (
            <section className="model-agent-panel">
              <h3>{AGENT_DISPLAY_NAMES[agent]}</h3>
              {agent === 'claude' && (
                <ClaudeFields
                  section={section}
                  models={models}
                  resetToken={resetToken}
                  onChange={changeSection}
                  onFieldError={setFieldError}
                />
              )}
              {agent === 'opencode' && (
                <OpenCodeFields
                  section={section}
                  matches={matches}
                  resetToken={resetToken}
                  onChange={changeSection}
                  onFieldError={setFieldError}
                />
              )}
              {agent === 'codex' && (
                <CodexFields
                  section={section}
                  models={models}
                  resetToken={resetToken}
                  onChange={changeSection}
                  onScope={changeScope}
                  onFieldError={setFieldError}
                />
              )}
              {agent !== 'opencode' && <ExtraEditor agent={agent} text={extraText} onText={changeExtra} />}
            </section>
          )}
        </fieldset>
        {after}
      </div>
    </div>
  );
}

type SectionChange = (change: (section: Section) => void) => void;
// A field's own problem, at the draft path of its member; null when it has none.
type FieldError = (path: string, problem: string | null) => void;

// The models the catalog marks as chosen: the primary (Claude), the active (Codex) or the
// ticked ones (OpenCode).
function pickedModel(agent: string, section: unknown): readonly string[] {
  if (!isObject(section)) return [];
  if (agent === 'claude') {
    const primary = section.primary;
    return isObject(primary) && typeof primary.model === 'string' ? [primary.model] : [];
  }
  if (agent === 'codex') return typeof section.model === 'string' ? [section.model] : [];
  return isObject(section.models) ? Object.keys(section.models) : [];
}

function SelectControl({ children, ...props }: ComponentProps<'select'>) {
  return (
    <span className="agent-select-control">
      <select {...props}>{children}</select>
      <span className="agent-select-control__chevron" aria-hidden="true" />
    </span>
  );
}

function EnumField({
  label,
  values,
  value,
  onValue,
  ariaLabel,
}: {
  readonly label: string;
  readonly values: readonly string[];
  readonly value: string;
  readonly onValue: (value: string) => void;
  readonly ariaLabel?: string;
}) {
  const { t } = useLanguage();
  return (
    <label className="option-field">
      <span>{label}</span>
      <SelectControl value={value} aria-label={ariaLabel} onChange={(event) => onValue(event.target.value)}>
        <option value="">{t('agents.unset')}</option>
        {values.map((entry) => (
          <option key={entry} value={entry}>
            {entry}
          </option>
        ))}
      </SelectControl>
    </label>
  );
}

function numberTextOf(value: unknown): string {
  if (typeof value === 'number') return String(value);
  return typeof value === 'string' ? value : '';
}

// A number member of a section. Text, not a number field: a number field reads what is no
// number as empty, and "abc" would pass for a value not given. Text that breaks the rule is
// marked and reported at the member's path; the draft keeps its last whole value (or none)
// until the text is a whole number again or emptied.
function NumberField({
  label,
  path,
  value,
  resetToken,
  onValue,
  onFieldError,
}: {
  readonly label: string;
  readonly path: string;
  readonly value: unknown;
  readonly resetToken: number;
  readonly onValue: (value: number | undefined) => void;
  readonly onFieldError: (path: string, problem: string | null) => void;
}) {
  const { t } = useLanguage();
  const noteId = useId();
  const [text, setText] = useState(() => numberTextOf(value));
  const reports = useRef(onFieldError);
  reports.current = onFieldError;
  const report = (next: string) => reports.current(path, next === '' || wholeNumberOf(next) !== undefined ? null : WHOLE_NUMBER);
  const echo = useOutsideValue(JSON.stringify(value ?? null), resetToken, () => {
    const next = numberTextOf(value);
    setText(next);
    queueMicrotask(() => report(next));
  });
  useEffect(() => () => reports.current(path, null), [path]);
  const type = (typed: string) => {
    setText(typed);
    report(typed);
    const number = typed === '' ? undefined : wholeNumberOf(typed);
    if (typed !== '' && number === undefined) return;
    echo.current = JSON.stringify(number ?? null);
    onValue(number);
  };
  const invalid = text !== '' && wholeNumberOf(text) === undefined;
  return (
    <div className={invalid ? 'number-field is-invalid' : 'number-field'}>
      <label className="option-field">
        <span>{label}</span>
        <input
          type="text"
          inputMode="numeric"
          autoComplete="off"
          spellCheck={false}
          value={text}
          aria-invalid={invalid}
          aria-describedby={invalid ? noteId : undefined}
          onChange={(event) => type(event.target.value)}
        />
      </label>
      {invalid && (
        <small id={noteId} className="field-problem" role="alert">
          {t('agents.limitInvalid', { max: String(MAX_NUMBER) })}
        </small>
      )}
    </div>
  );
}

function ModelSelect({
  label,
  models,
  value,
  onValue,
}: {
  readonly label: string;
  readonly models: readonly string[];
  readonly value: string;
  readonly onValue: (value: string) => void;
}) {
  const { t } = useLanguage();
  // A model the catalog no longer lists stays selectable, so the draft is shown as it is.
  const choices = value !== '' && !models.includes(value) ? [value, ...models] : models;
  return (
    <label className="option-field">
      <span>{label}</span>
      <SelectControl value={value} onChange={(event) => onValue(event.target.value)}>
        <option value="">{t('agents.chooseModel')}</option>
        {choices.map((id) => (
          <option key={id} value={id}>
            {id}
          </option>
        ))}
      </SelectControl>
    </label>
  );
}

function SelectionFields({
  id,
  label,
  models,
  selection,
  onSelection,
}: {
  readonly id: string;
  readonly label: string;
  readonly models: readonly string[];
  readonly selection: Section;
  readonly onSelection: (selection: Section) => void;
}) {
  const { t } = useLanguage();
  const model = typeof selection.model === 'string' ? selection.model : '';
  const name = typeof selection.name === 'string' ? selection.name : '';
  return (
    <div className="claude-selection-fields">
      <ModelSelect label={label} models={models} value={model} onValue={(choice) => onSelection({ model: choice })} />
      <label className="option-field">
        <span>{t('agents.displayName')}</span>
        <input
          type="text"
          aria-label={`${id} ${t('agents.displayName')}`}
          placeholder={t('agents.unset')}
          value={name}
          onChange={(event) => {
            const next = { ...selection };
            setMember(next, 'name', event.target.value === '' ? undefined : event.target.value);
            onSelection(next);
          }}
        />
      </label>
      <fieldset className="context-selector">
        <legend>{t('agents.contextMode')}</legend>
        <label>
          <input
            type="radio"
            name={`${id}-context`}
            checked={selection.context === undefined}
            onChange={() => {
              const next = { ...selection };
              delete next.context;
              onSelection(next);
            }}
          />
          {t('agents.contextStandard')}
        </label>
        <label>
          <input
            type="radio"
            name={`${id}-context`}
            checked={selection.context === '1m'}
            onChange={() => onSelection({ ...selection, context: '1m' })}
          />
          {t('agents.context1m')}
        </label>
      </fieldset>
    </div>
  );
}

function ClaudeFields({
  section,
  models,
  resetToken,
  onChange,
  onFieldError,
}: {
  readonly section: Section;
  readonly models: readonly string[];
  readonly resetToken: number;
  readonly onChange: SectionChange;
  readonly onFieldError: FieldError;
}) {
  const { t } = useLanguage();
  const role = (name: string) => (isObject(section[name]) ? (section[name] as Section) : undefined);
  const roleEditor = (name: string) => {
    const value = role(name) ?? { model: '' };
    const inherits = value.inherit_primary === true;
    return (
      <>
        <label className="role-row__inherit">
          <input
            type="checkbox"
            checked={inherits}
            onChange={(event) =>
              onChange((own) => {
                own[name] = event.target.checked ? { inherit_primary: true } : { model: '' };
              })
            }
          />
          {t('agents.inheritPrimary', { role: name })}
        </label>
        {!inherits && (
          <SelectionFields
            id={`claude-${name}`}
            label={t('agents.roleModel', { role: name })}
            models={models}
            selection={value}
            onSelection={(selection) => onChange((own) => void (own[name] = selection))}
          />
        )}
      </>
    );
  };
  const fable = role('fable');
  return (
    <>
      <SelectionFields
        id="claude-primary"
        label={t('agents.primaryModel')}
        models={models}
        selection={role('primary') ?? { model: '' }}
        onSelection={(selection) => onChange((own) => void (own.primary = selection))}
      />
      <div className="typed-grid">
        <NumberField
          label={t('agents.claudeContextWindow')}
          path="/claude/context_window"
          value={section.context_window}
          resetToken={resetToken}
          onValue={(value) => onChange((own) => setMember(own, 'context_window', value))}
          onFieldError={onFieldError}
        />
        <NumberField
          label={t('agents.claudeMaxOutputTokens')}
          path="/claude/max_output_tokens"
          value={section.max_output_tokens}
          resetToken={resetToken}
          onValue={(value) => onChange((own) => setMember(own, 'max_output_tokens', value))}
          onFieldError={onFieldError}
        />
      </div>
      {CLAUDE_ROLES.map((name) => (
        <div key={name} className="role-row">
          {roleEditor(name)}
        </div>
      ))}
      <div className="role-row">
        <label className="role-row__inherit">
          <input
            type="checkbox"
            checked={fable !== undefined}
            onChange={(event) =>
              onChange((own) => setMember(own, 'fable', event.target.checked ? { inherit_primary: true } : undefined))
            }
          />
          {t('agents.enableFable')}
        </label>
      </div>
      {fable !== undefined && <div className="optional-role-editor role-row">{roleEditor('fable')}</div>}
    </>
  );
}

function OpenCodeFields({
  section,
  matches,
  resetToken,
  onChange,
  onFieldError,
}: {
  readonly section: Section;
  readonly matches: readonly string[];
  readonly resetToken: number;
  readonly onChange: SectionChange;
  readonly onFieldError: FieldError;
}) {
  const { t } = useLanguage();
  const chosen = isObject(section.models) ? (section.models as Record<string, Section>) : {};
  const ids = Object.keys(chosen);
  const defaultModel = typeof section.default_model === 'string' ? section.default_model : '';
  const toggle = (id: string, on: boolean) =>
    onChange((own) => {
      const entries = isObject(own.models) ? (own.models as Section) : {};
      if (on) entries[id] = {};
      else delete entries[id];
      own.models = entries;
      if (typeof own.default_model !== 'string' || !Object.hasOwn(entries, own.default_model)) own.default_model = '';
      // The only model there is is the default; with more the user chooses.
      const remaining = Object.keys(entries);
      if (own.default_model === '' && remaining.length === 1) own.default_model = remaining[0] as string;
    });
  const changeModel = (id: string, change: (model: Section) => void) =>
    onChange((own) => {
      const entries = isObject(own.models) ? (own.models as Record<string, Section>) : {};
      const model = isObject(entries[id]) ? entries[id] : {};
      change(model);
      entries[id] = model;
      own.models = entries as Section;
    });
  return (
    <>
      <div className="catalog-list" role="group" aria-label={t('agents.opencodeModels')}>
        {matches.map((id) => {
          const on = Object.hasOwn(chosen, id);
          return (
            <label key={id} className={on ? 'catalog-model is-selected' : 'catalog-model'}>
              <input type="checkbox" checked={on} onChange={(event) => toggle(id, event.target.checked)} />
              <code>{redactSecrets(id)}</code>
            </label>
          );
        })}
      </div>
      <label className="option-field">
        <span>{t('agents.defaultModel')}</span>
        <SelectControl
          value={defaultModel}
          onChange={(event) => onChange((own) => void (own.default_model = event.target.value))}
        >
          <option value="">{t('agents.chooseModel')}</option>
          {ids.map((id) => (
            <option key={id} value={id}>
              {id}
            </option>
          ))}
        </SelectControl>
      </label>
      {ids.map((id) => (
        <ModelSettings
          key={id}
          id={id}
          model={chosen[id] ?? {}}
          resetToken={resetToken}
          onChange={(change) => changeModel(id, change)}
          onFieldError={onFieldError}
        />
      ))}
    </>
  );
}

function ModelSettings({
  id,
  model,
  resetToken,
  onChange,
  onFieldError,
}: {
  readonly id: string;
  readonly model: Section;
  readonly resetToken: number;
  readonly onChange: (change: (model: Section) => void) => void;
  readonly onFieldError: FieldError;
}) {
  const { t } = useLanguage();
  const modalities = isObject(model.modalities) ? model.modalities : {};
  const interleaved =
    model.interleaved === true
      ? 'true'
      : isObject(model.interleaved) && typeof model.interleaved.field === 'string'
        ? model.interleaved.field
        : '';
  const toggleModality = (direction: 'input' | 'output', value: string, on: boolean) =>
    onChange((own) => {
      const all = isObject(own.modalities) ? own.modalities : {};
      const list = Array.isArray(all[direction]) ? (all[direction] as string[]).filter((entry) => entry !== value) : [];
      if (on) list.push(value);
      if (list.length > 0) all[direction] = list;
      else delete all[direction];
      if (Object.keys(all).length > 0) own.modalities = all;
      else delete own.modalities;
    });
  return (
    <details className="model-settings">
      <summary>{redactSecrets(id)}</summary>
      <label className="option-field">
        <span>{t('agents.displayName')}</span>
        <input
          type="text"
          placeholder={t('agents.unset')}
          value={typeof model.name === 'string' ? model.name : ''}
          onChange={(event) =>
            onChange((own) => setMember(own, 'name', event.target.value === '' ? undefined : event.target.value))
          }
        />
      </label>
      <div className="omission-grid">
        {BOOLEAN_FIELDS.map((field) => (
          <EnumField
            key={field}
            label={field}
            ariaLabel={`${id} ${field}`}
            values={['true', 'false']}
            value={typeof model[field] === 'boolean' ? String(model[field]) : ''}
            onValue={(value) => onChange((own) => setMember(own, field, value === '' ? undefined : value === 'true'))}
          />
        ))}
      </div>
      <LimitFields id={id} limit={model.limit} resetToken={resetToken} onChange={onChange} onFieldError={onFieldError} />
      <div className="modality-grid">
        {(['input', 'output'] as const).map((direction) => {
          const list = Array.isArray(modalities[direction]) ? (modalities[direction] as string[]) : [];
          return (
            <fieldset key={direction}>
              <legend>{t(`agents.modalities.${direction}`)}</legend>
              {MODALITIES.map((value) => (
                <label key={value}>
                  <input
                    type="checkbox"
                    checked={list.includes(value)}
                    onChange={(event) => toggleModality(direction, value, event.target.checked)}
                  />
                  {value}
                </label>
              ))}
            </fieldset>
          );
        })}
      </div>
      <EnumField
        label={t('agents.interleaved')}
        values={INTERLEAVED}
        value={interleaved}
        onValue={(value) =>
          onChange((own) =>
            setMember(own, 'interleaved', value === '' ? undefined : value === 'true' ? true : { field: value }),
          )
        }
      />
      <div className="typed-grid">
        {OBJECT_FIELDS.map(([field, label]) => (
          <ObjectField
            key={field}
            label={t(label)}
            value={isObject(model[field]) ? (model[field] as JsonObject) : undefined}
            resetToken={resetToken}
            onValue={(value) => onChange((own) => setMember(own, field, value))}
            onProblem={(problem) => onFieldError(`/opencode/models/${id}/${field}`, problem)}
          />
        ))}
      </div>
    </details>
  );
}

const LIMIT_MEMBERS = ['context', 'output'] as const;
type LimitMember = (typeof LIMIT_MEMBERS)[number];
type LimitTexts = Readonly<Record<LimitMember, string>>;

// A field that keeps its own text while the user types: `incoming` is the draft's value as
// text. `onOutside` runs (during render) when it changed from outside, a reset or an import,
// and not as the echo of the field's own last edit, which the caller leaves in the returned ref.
function useOutsideValue(incoming: string, resetToken: number, onOutside: () => void) {
  const echo = useRef<string | null>(null);
  const seen = useRef({ value: incoming, reset: resetToken });
  if (seen.current.value !== incoming || seen.current.reset !== resetToken) {
    const resetChanged = seen.current.reset !== resetToken;
    seen.current = { value: incoming, reset: resetToken };
    const own = !resetChanged && echo.current === incoming;
    echo.current = null;
    if (!own) onOutside();
  }
  return echo;
}

function limitTextsOf(limit: JsonValue | undefined): LimitTexts {
  const own = isObject(limit) ? limit : {};
  const text = (value: JsonValue | undefined) => (typeof value === 'number' ? String(value) : '');
  return { context: text(own.context), output: text(own.output) };
}

// What is wrong with one limit as typed: nothing, a value that is no whole number in range,
// or a missing value while the other limit is set.
function limitProblem(texts: LimitTexts, which: LimitMember): '' | 'invalid' | 'missing' {
  const text = texts[which];
  if (text === '') return texts[which === 'context' ? 'output' : 'context'] === '' ? '' : 'missing';
  return wholeNumberOf(text) === undefined ? 'invalid' : '';
}

// opencode's two token limits. It takes a limit only with both members and neither is made
// up here: one typed alone is reported as the other missing, and the draft keeps its last
// whole limit (or none) until both are set or both are emptied.
function LimitFields({
  id,
  limit,
  resetToken,
  onChange,
  onFieldError,
}: {
  readonly id: string;
  readonly limit: JsonValue | undefined;
  readonly resetToken: number;
  readonly onChange: (change: (model: Section) => void) => void;
  readonly onFieldError: FieldError;
}) {
  const { t } = useLanguage();
  const noteBase = useId();
  const [texts, setTexts] = useState<LimitTexts>(() => limitTextsOf(limit));
  const reports = useRef(onFieldError);
  reports.current = onFieldError;
  const report = (next: LimitTexts) => {
    for (const which of LIMIT_MEMBERS) {
      const problem = limitProblem(next, which);
      reports.current(`/opencode/models/${id}/limit/${which}`, problem === '' ? null : problem === 'missing' ? 'positive_integer' : WHOLE_NUMBER);
    }
  };
  // A limit changed from outside (a reset, an import) shows as it is.
  const echo = useOutsideValue(JSON.stringify(limit ?? null), resetToken, () => {
    const next = limitTextsOf(limit);
    setTexts(next);
    queueMicrotask(() => report(next));
  });
  useEffect(
    () => () => {
      for (const which of LIMIT_MEMBERS) reports.current(`/opencode/models/${id}/limit/${which}`, null);
    },
    [id],
  );
  const type = (which: LimitMember, text: string) => {
    const next = { ...texts, [which]: text };
    setTexts(next);
    report(next);
    const context = wholeNumberOf(next.context);
    const output = wholeNumberOf(next.output);
    const both = context !== undefined && output !== undefined;
    const neither = next.context === '' && next.output === '';
    if (!both && !neither) return;
    onChange((own) => {
      if (neither) {
        delete own.limit;
      } else {
        const current = isObject(own.limit) ? own.limit : {};
        const whole: Section = { context: context as number, output: output as number };
        // The input limit is not edited here; it goes along as it was.
        if (current.input !== undefined) whole.input = current.input;
        own.limit = whole;
      }
      echo.current = JSON.stringify(own.limit ?? null);
    });
  };
  const labels: Record<LimitMember, string> = { context: t('agents.contextLimit'), output: t('agents.outputLimit') };
  return (
    <div className="typed-grid limit-fields">
      {LIMIT_MEMBERS.map((which) => {
        const problem = limitProblem(texts, which);
        const other = labels[which === 'context' ? 'output' : 'context'];
        const noteId = `${noteBase}-${which}`;
        return (
          <div key={which} className={problem === '' ? 'limit-field' : 'limit-field is-invalid'}>
            <label className="option-field">
              <span>{labels[which]}</span>
              {/* Text, as every number field of the page (NumberField). */}
              <input
                type="text"
                inputMode="numeric"
                autoComplete="off"
                spellCheck={false}
                value={texts[which]}
                aria-invalid={problem !== ''}
                aria-describedby={problem === '' ? undefined : noteId}
                onChange={(event) => type(which, event.target.value)}
              />
            </label>
            {problem !== '' && (
              <small id={noteId} className="field-problem" role="alert">
                {problem === 'missing'
                  ? t('agents.limitMissing', { other })
                  : t('agents.limitInvalid', { max: String(MAX_NUMBER) })}
              </small>
            )}
          </div>
        );
      })}
    </div>
  );
}

function CodexFields({
  section,
  models,
  resetToken,
  onChange,
  onScope,
  onFieldError,
}: {
  readonly section: Section;
  readonly models: readonly string[];
  readonly resetToken: number;
  readonly onChange: SectionChange;
  readonly onScope: (scope: string) => void;
  readonly onFieldError: FieldError;
}) {
  const { t } = useLanguage();
  const extra = isObject(section.extra) ? section.extra : {};
  const scope = typeof extra[COMPACT_SCOPE] === 'string' ? (extra[COMPACT_SCOPE] as string) : '';
  return (
    <>
      <ModelSelect
        label={t('agents.activeModel')}
        models={models}
        value={typeof section.model === 'string' ? section.model : ''}
        onValue={(value) => onChange((own) => void (own.model = value))}
      />
      <div className="typed-grid">
        {CODEX_ENUMS.map(([field, label, values]) => (
          <EnumField
            key={field}
            label={t(label)}
            values={values}
            value={typeof section[field] === 'string' ? (section[field] as string) : ''}
            onValue={(value) => onChange((own) => setMember(own, field, value === '' ? undefined : value))}
          />
        ))}
        <NumberField
          label={t('agents.contextWindow')}
          path="/codex/context_window"
          value={section.context_window}
          resetToken={resetToken}
          onValue={(value) => onChange((own) => setMember(own, 'context_window', value))}
          onFieldError={onFieldError}
        />
        <NumberField
          label={t('agents.compactLimit')}
          path="/codex/auto_compact_token_limit"
          value={section.auto_compact_token_limit}
          resetToken={resetToken}
          onValue={(value) => onChange((own) => setMember(own, 'auto_compact_token_limit', value))}
          onFieldError={onFieldError}
        />
        <EnumField label={t('agents.compactScope')} values={['total', 'body_after_prefix']} value={scope} onValue={onScope} />
      </div>
    </>
  );
}

function ExtraEditor({
  agent,
  text,
  onText,
}: {
  readonly agent: 'claude' | 'codex';
  readonly text: string;
  readonly onText: (text: string) => void;
}) {
  const { t } = useLanguage();
  return (
    <details className="advanced-editor">
      <summary>{t('agents.advancedExtra')}</summary>
      <JsonText
        label={t('agents.extraJson', { agent: AGENT_DISPLAY_NAMES[agent] })}
        text={text}
        noteId={`${agent}-extra-error`}
        actionsClassName="editor-actions"
        onType={onText}
        onFormat={onText}
      />
    </details>
  );
}

// A text area for a JSON object, its format button and the note naming its problem.
function JsonText({
  label,
  text,
  noteId,
  placeholder,
  actionsClassName,
  onType,
  onFormat,
}: {
  readonly label: string;
  readonly text: string;
  readonly noteId: string;
  readonly placeholder?: string;
  readonly actionsClassName: string;
  readonly onType: (text: string) => void;
  readonly onFormat: (text: string) => void;
}) {
  const { t } = useLanguage();
  const checked = checkObjectDraft(text);
  const problem = checked.kind === 'problem' ? checked.problem : '';
  return (
    <>
      <label>
        <span>{label}</span>
        <textarea
          spellCheck={false}
          placeholder={placeholder}
          value={text}
          aria-invalid={problem !== ''}
          aria-describedby={noteId}
          onChange={(event) => onType(event.target.value)}
        />
      </label>
      <div className={actionsClassName}>
        <button
          type="button"
          className="text-button"
          disabled={checked.kind !== 'value'}
          onClick={() => checked.kind === 'value' && onFormat(JSON.stringify(checked.value, null, 2))}
        >
          {t('agents.formatJson')}
        </button>
        <small id={noteId} role={problem !== '' ? 'alert' : undefined}>
          {problem !== '' ? objectProblemText(t, problem) : t('agents.extraValid')}
        </small>
      </div>
    </>
  );
}

// A typed JSON object that may be invalid for a while; only valid objects (or a removal) go up.
function ObjectField({
  label,
  value,
  resetToken,
  onValue,
  onProblem,
}: {
  readonly label: string;
  readonly value: JsonObject | undefined;
  readonly resetToken: number;
  readonly onValue: (value: JsonObject | undefined) => void;
  readonly onProblem: (problem: string | null) => void;
}) {
  const { t } = useLanguage();
  const noteId = useId();
  const [text, setText] = useState(() => indented(value));
  const problems = useRef(onProblem);
  problems.current = onProblem;
  const incoming = indented(value);
  const echo = useOutsideValue(incoming, resetToken, () => {
    setText(incoming);
    queueMicrotask(() => problems.current(null));
  });
  useEffect(() => () => problems.current(null), []);
  const onType = (typed: string) => {
    setText(typed);
    const result = checkObjectDraft(typed);
    onProblem(result.kind === 'problem' ? result.problem : null);
    if (result.kind === 'value') {
      echo.current = indented(result.value);
      onValue(result.value);
    } else if (result.kind === 'unset') {
      echo.current = '';
      onValue(undefined);
    }
  };
  return (
    <div className="object-field">
      <JsonText
        label={label}
        text={text}
        noteId={noteId}
        placeholder={t('agents.unset')}
        actionsClassName="object-field__actions"
        onType={onType}
        onFormat={setText}
      />
    </div>
  );
}
