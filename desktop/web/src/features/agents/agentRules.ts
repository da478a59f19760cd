import { AGENT_ORDER } from '@/lib/agents';
import type { AgentDetect, AgentId, AgentWriteMode, JsonObject, JsonValue, ModelConfig } from '@/lib/bridge/types';

// Pure rules of the Agents section over the native answers and the user's draft.
// None of them calls a command or touches the screen.

export type CardState = 'invalid' | 'configured' | 'ready' | 'create' | 'readonly';
export type CardAction = 'rebuild' | 'merge' | 'view' | 'disabled';
export type SeedSource = 'existing' | 'preset' | 'empty';
export type DraftSource = SeedSource | 'imported';

export interface AgentTarget {
  readonly agent: AgentId;
  readonly mode: AgentWriteMode;
}

// The fields of one Agent's detection record that the page reads.
export interface AgentState {
  readonly agent: AgentId;
  readonly path?: string;
  readonly format?: string;
  readonly exists?: boolean;
  readonly writable?: boolean;
  readonly configured?: boolean;
  readonly invalid?: boolean;
  readonly recovery?: {
    readonly eligible?: boolean;
    readonly reasons?: readonly string[];
    readonly files?: ReadonlyArray<{ readonly reasons?: readonly string[] } & JsonObject>;
  };
  readonly cleanup?: { readonly managed?: boolean; readonly available?: boolean; readonly reason?: string };
}

export interface Discovery {
  readonly flow_id?: string;
  readonly models?: readonly string[];
  readonly catalog_token?: string;
  readonly existing?: {
    readonly model_config?: ModelConfig;
    readonly unavailable_models?: Readonly<Record<string, readonly string[]>>;
    readonly drifted_agents?: readonly string[];
  };
  readonly preset?: { readonly model_config?: ModelConfig };
}

export interface FileEffect {
  readonly agent?: string;
  readonly mode?: string;
  readonly path?: string;
  readonly role?: string;
  readonly format?: string;
  readonly operation?: string;
  readonly backup_path?: string;
  readonly backup_required?: boolean;
  readonly backup_pattern?: string;
  readonly backup_sensitive?: boolean;
  readonly preserves?: readonly string[];
  // `preserves` by code, for the page's own words.
  readonly preserve_scopes?: readonly EngineWarning[];
  // The English text of `warnings`, for a page that knows none of their codes.
  readonly warning?: string;
  readonly warnings?: readonly EngineWarning[];
}

// One warning of the engine: its code and the texts its words name.
export interface EngineWarning {
  readonly code: string;
  readonly params: Readonly<Record<string, string>>;
}

export interface AgentPreview {
  readonly revision_token?: string;
  readonly model_config?: ModelConfig;
  readonly fragments?: ReadonlyArray<{
    readonly agent?: string;
    readonly role?: string;
    readonly path?: string;
    readonly format?: string;
    readonly content?: string;
  }>;
  readonly files?: readonly FileEffect[];
  readonly managed_config_drift?: boolean;
  readonly drifted_agents?: readonly string[];
  // The Agent files changed since our last write; absent when none did (a collision alone).
  readonly drifted_files?: readonly string[];
  readonly managed_collisions?: ReadonlyArray<{
    readonly agent?: string;
    readonly path?: string;
    readonly type?: string;
    readonly action?: string;
  }>;
  readonly requires_codex_auth_approval?: boolean;
  readonly state_change?: FileEffect;
  readonly state_backup?: FileEffect;
}

export interface AgentWriteStatus {
  readonly agent: string;
  readonly success: boolean;
  readonly changed?: readonly string[];
  readonly backups?: readonly string[];
  readonly error_code?: string;
}

export interface AgentWriteResult {
  readonly transaction_id?: string;
  readonly agents: readonly AgentWriteStatus[];
  readonly state_change?: FileEffect;
  readonly state_backup?: FileEffect;
  // The page's own: the effects of the preview that was written, which say whether a changed
  // path was created, replaced or removed.
  readonly planned_effects?: readonly FileEffect[];
  // The page's own, of a cleanup: the managed settings the user changed, which it left alone.
  readonly kept_paths?: readonly string[];
}

export interface DraftState {
  readonly error: string;
  readonly hasLocalDraft: boolean;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function listOf<T>(value: unknown): readonly T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

/**
 * The warnings of a file effect as the engine gave them, or null when there are none or
 * one is not of their shape (a code, and texts for its parameters): the page then shows
 * the English `warning` as it came.
 */
export function effectWarnings(effect: FileEffect): EngineWarning[] | null {
  return engineNotes(effect.warnings);
}

/** The effect's `preserve_scopes` as the engine gave them, or null as for its warnings. */
export function effectPreserveScopes(effect: FileEffect): EngineWarning[] | null {
  return engineNotes(effect.preserve_scopes);
}

function engineNotes(given: unknown): EngineWarning[] | null {
  if (!Array.isArray(given) || given.length === 0) return null;
  const warnings: EngineWarning[] = [];
  for (const entry of given as unknown[]) {
    if (!isObject(entry) || typeof entry.code !== 'string' || entry.code === '') return null;
    const params: unknown = entry.params ?? {};
    if (!isObject(params) || !Object.values(params).every((value) => typeof value === 'string')) return null;
    warnings.push({ code: entry.code, params: params as Record<string, string> });
  }
  return warnings;
}

export function checkAgentDetection(answer: unknown): AgentDetect | null {
  if (!isObject(answer) || !Array.isArray(answer.agents) || answer.agents.length !== 3) return null;
  const seen = answer.agents.map((entry) => (isObject(entry) ? entry.agent : undefined));
  const once = AGENT_ORDER.every((agent) => seen.filter((id) => id === agent).length === 1);
  return once ? (answer as unknown as AgentDetect) : null;
}

export function agentStateOf(detection: AgentDetect | null | undefined, agent: AgentId): AgentState | null {
  const entry = detection?.agents.find((candidate) => candidate.agent === agent);
  return entry === undefined ? null : (entry as unknown as AgentState);
}

export function classifyAgent(state: AgentState): { state: CardState; action: CardAction } {
  if (state.invalid === true) {
    return { state: 'invalid', action: state.recovery?.eligible === true ? 'rebuild' : 'disabled' };
  }
  // While the manager keeps writes off (an interrupted write not yet settled, or its
  // stand-in folder) a card offers nothing that would fail at the write.
  if (writesOff(state)) return { state: 'readonly', action: 'disabled' };
  if (state.writable === true) {
    if (state.configured === true) return { state: 'configured', action: 'merge' };
    if (state.exists === true) return { state: 'ready', action: 'merge' };
    return { state: 'create', action: 'merge' };
  }
  return { state: 'readonly', action: linkedOnly(state) ? 'view' : 'disabled' };
}

const WRITES_OFF_REASONS: ReadonlySet<string> = new Set(['writes_disabled', 'transaction_recovery_pending']);

/** Whether the manager refuses every write for now, whatever the Agent's files are. */
export function writesOff(state: AgentState): boolean {
  return listOf<unknown>(state.recovery?.reasons).some((code) => typeof code === 'string' && WRITES_OFF_REASONS.has(code));
}

/**
 * A file kept as a symbolic link and nothing else in the way: the program never writes
 * through it, but what a write would put there can be shown and copied by hand.
 */
export function linkedOnly(state: AgentState | null): boolean {
  if (state === null || state.invalid === true || state.writable === true) return false;
  const reasons = collectRecoveryReasons(state);
  return reasons.length > 0 && reasons.every((code) => code === 'linked');
}

export function agentWriteMode(state: AgentState | null): AgentWriteMode | null {
  if (state === null) return null;
  if (state.invalid === true) return state.recovery?.eligible === true ? 'rebuild' : null;
  return state.writable === true ? 'merge' : null;
}

/** Where the Agent's files that are symbolic links point, as detection read them. */
export function collectLinkTargets(state: AgentState): string[] {
  const targets: string[] = [];
  for (const file of listOf<{ link_target?: unknown }>(state.recovery?.files)) {
    const target = isObject(file) ? file.link_target : undefined;
    if (typeof target === 'string' && target !== '' && !targets.includes(target)) targets.push(target);
  }
  return targets;
}

export function collectRecoveryReasons(state: AgentState): string[] {
  const codes: string[] = [];
  const add = (code: unknown) => {
    if (typeof code === 'string' && !codes.includes(code)) codes.push(code);
  };
  listOf<unknown>(state.recovery?.reasons).forEach(add);
  for (const file of listOf<{ reasons?: unknown }>(state.recovery?.files)) {
    listOf<unknown>(isObject(file) ? file.reasons : undefined).forEach(add);
  }
  return codes;
}

function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function defaultSection(agent: AgentId): JsonObject {
  switch (agent) {
    case 'claude':
      return {
        primary: { model: '' },
        haiku: { inherit_primary: true },
        sonnet: { inherit_primary: true },
        opus: { inherit_primary: true },
      };
    case 'opencode':
      return { default_model: '', models: {} };
    case 'codex':
      return { model: '' };
  }
}

function sectionOf(config: ModelConfig | null | undefined, agent: AgentId): JsonObject | undefined {
  const section = isObject(config) ? (config as unknown as Record<string, unknown>)[agent] : undefined;
  return isObject(section) ? (section as JsonObject) : undefined;
}

export function seedModelConfig(
  agents: readonly AgentId[],
  existing: ModelConfig | null | undefined,
  preset: ModelConfig | null | undefined,
): { config: ModelConfig; sources: Record<AgentId, SeedSource> } {
  const config: Record<string, JsonValue> = { version: 1 };
  const sources: Record<AgentId, SeedSource> = { claude: 'empty', opencode: 'empty', codex: 'empty' };
  for (const agent of agents) {
    const own = sectionOf(existing, agent);
    const recommended = sectionOf(preset, agent);
    if (own !== undefined) {
      sources[agent] = 'existing';
      config[agent] = deepCopy(own);
    } else if (recommended !== undefined) {
      sources[agent] = 'preset';
      config[agent] = deepCopy(recommended);
    } else {
      config[agent] = defaultSection(agent);
    }
  }
  return { config: config as unknown as ModelConfig, sources };
}

function compareUtf16(a: string, b: string): number {
  // String comparison in JavaScript is by UTF-16 code units already.
  return a < b ? -1 : a > b ? 1 : 0;
}

export function canonicalValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((element) => canonicalValue(element));
  if (isObject(value)) {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort(compareUtf16)) {
      if (value[key] !== undefined) out[key] = canonicalValue(value[key]);
    }
    return out;
  }
  return value;
}

export function canonicalText(value: unknown): string {
  return JSON.stringify(canonicalValue(value)) ?? 'null';
}

export function sameDocument(a: unknown, b: unknown): boolean {
  return canonicalText(a) === canonicalText(b);
}

// The draft a discovery gives for one Agent, and the source of its section.
export function discoveryForm(agent: AgentId, discovery: Discovery): { config: ModelConfig; source: SeedSource } {
  const seeded = seedModelConfig([agent], discovery.existing?.model_config, discovery.preset?.model_config);
  return { config: canonicalValue(seeded.config) as ModelConfig, source: seeded.sources[agent] };
}

export function externalFingerprint(agent: AgentId, detection: AgentDetect | null, discovery: Discovery): string {
  const state = agentStateOf(detection, agent);
  const unavailable = discovery.existing?.unavailable_models?.[agent];
  return canonicalText({
    agent,
    existing: sectionOf(discovery.existing?.model_config, agent) ?? null,
    unavailableModels: [...listOf<string>(unavailable)].sort(),
    driftedAgents: listOf<string>(discovery.existing?.drifted_agents)
      .filter((entry) => entry === agent)
      .sort(),
    detection:
      state === null
        ? null
        : {
            path: state.path,
            format: state.format,
            exists: state.exists,
            writable: state.writable,
            configured: state.configured,
            invalid: state.invalid,
            recovery: state.recovery,
          },
  });
}

export function draftIsDirty(state: {
  readonly draftState: DraftState;
  readonly config: ModelConfig | null;
  readonly formBaseline: ModelConfig | null;
}): boolean {
  if (state.draftState.hasLocalDraft) return true;
  return state.config !== null && state.formBaseline !== null && !sameDocument(state.config, state.formBaseline);
}

const PROTECTED_WORDS = [
  'credential',
  'apikey',
  'auth',
  'token',
  'secret',
  'password',
  'bearer',
  'header',
  'url',
  'endpoint',
  'provider',
  'connection',
  'transport',
  'proxy',
  'fetch',
];
const MAX_OBJECT_DEPTH = 16;

/** The word that keeps a member's name out of a typed object, or null when there is none. */
export function protectedWordOf(key: string): string | null {
  const bare = key.replace(/[_.-]/g, '').toLowerCase();
  return PROTECTED_WORDS.find((word) => bare.includes(word)) ?? null;
}

function isProtectedKey(key: string): boolean {
  return protectedWordOf(key) !== null;
}

export type ObjectDraft = { kind: 'unset' } | { kind: 'value'; value: JsonObject } | { kind: 'problem'; problem: string };

export function checkObjectDraft(text: string): ObjectDraft {
  if (text.trim() === '') return { kind: 'unset' };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { kind: 'problem', problem: '/: valid_json' };
  }
  if (!isObject(parsed)) return { kind: 'problem', problem: '/: object_required' };
  // Depth first, members in their own order; arrays are visited but not entered.
  const walk = (value: unknown, path: string, depth: number): string | null => {
    if (depth > MAX_OBJECT_DEPTH) return `${path}: max_depth`;
    if (!isObject(value)) return null;
    for (const [key, member] of Object.entries(value)) {
      const memberPath = `${path}/${key}`;
      if (isProtectedKey(key)) return `${memberPath}: protected_path`;
      if (member === null) return `${memberPath}: non_null`;
      const found = walk(member, memberPath, depth + 1);
      if (found !== null) return found;
    }
    return null;
  };
  const problem = walk(parsed, '', 0);
  return problem === null ? { kind: 'value', value: parsed as JsonObject } : { kind: 'problem', problem };
}

export function objectDraftProblem(text: string): string {
  const checked = checkObjectDraft(text);
  return checked.kind === 'problem' ? checked.problem : '';
}

export function hasSingleAgentSection(config: unknown, agent: AgentId): boolean {
  if (!isObject(config)) return false;
  return AGENT_ORDER.every((id) => (id === agent) === isObject(config[id]));
}

function emptyModel(selection: unknown): boolean {
  if (!isObject(selection)) return true;
  return typeof selection.model !== 'string' || selection.model === '';
}

/** Whether `value` is what every number field takes: a whole number from 1 to the largest safe integer. */
export function isPositiveLimit(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= Number.MAX_SAFE_INTEGER;
}

/**
 * The one rule of every number field as typed: digits only, read as a whole number from 1
 * to the largest safe integer; undefined for anything else ("abc", "1e5", " 8", "1.5", "0").
 * An empty text is no value, which the field decides for itself.
 */
export function wholeNumberOf(text: string): number | undefined {
  if (!/^[0-9]+$/.test(text)) return undefined;
  const value = Number(text);
  return isPositiveLimit(value) ? value : undefined;
}

// The draft problem of a number field whose text or value breaks that rule.
export const WHOLE_NUMBER = 'whole_number';

// The number members of the Claude and Codex sections, each a number field of the page.
export const SECTION_NUMBER_FIELDS: Readonly<Record<'claude' | 'codex', readonly string[]>> = {
  claude: ['context_window', 'max_output_tokens'],
  codex: ['context_window', 'auto_compact_token_limit'],
};

// opencode takes a model's limit only whole: the member of a given limit that is missing
// (`positive_integer`) or there but no whole number from 1 on, else null.
function limitProblem(limit: unknown): { member: 'context' | 'output'; rule: string } | null {
  if (limit === undefined) return null;
  const own = isObject(limit) ? limit : {};
  for (const member of ['context', 'output'] as const) {
    if (own[member] === undefined) return { member, rule: 'positive_integer' };
    if (!isPositiveLimit(own[member])) return { member, rule: WHOLE_NUMBER };
  }
  return null;
}

export function checkModelConfigDraft(
  config: ModelConfig,
  agent: AgentId,
  extraText: string,
  fieldErrors: ReadonlyMap<string, string> = new Map(),
): string {
  if (!hasSingleAgentSection(config, agent)) return '/: single_agent_required';
  const section = sectionOf(config, agent) ?? {};
  if (agent === 'claude') {
    if (emptyModel(section.primary)) return '/claude/primary/model: required';
    for (const role of ['haiku', 'sonnet', 'opus', 'fable']) {
      const entry = section[role];
      if (entry === undefined) continue;
      if (isObject(entry) && Object.hasOwn(entry, 'inherit_primary')) continue;
      if (emptyModel(entry)) return `/claude/${role}/model: required`;
    }
  } else if (agent === 'opencode') {
    const models = section.models;
    const count = isObject(models) ? Object.keys(models).length : 0;
    if (count === 0 || typeof section.default_model !== 'string' || section.default_model === '') {
      return '/opencode/default_model: required';
    }
    for (const [id, model] of Object.entries(models as Record<string, unknown>)) {
      const problem = limitProblem(isObject(model) ? model.limit : undefined);
      if (problem !== null) return `/opencode/models/${id}/limit/${problem.member}: ${problem.rule}`;
    }
  } else if (emptyModel(section)) {
    return '/codex/model: required';
  }
  if (agent !== 'opencode') {
    for (const field of SECTION_NUMBER_FIELDS[agent]) {
      if (section[field] !== undefined && !isPositiveLimit(section[field])) return `/${agent}/${field}: ${WHOLE_NUMBER}`;
    }
  }
  const extra = checkObjectDraft(extraText);
  if (extra.kind === 'problem') return `/${agent}/extra${extra.problem}`;
  // A field's own problem, by the draft path of its member: text it holds that the draft
  // does not (yet).
  for (const [path, problem] of fieldErrors) {
    return `${path}: ${problem}`;
  }
  return '';
}

// A draft problem in the page's words: a dictionary key and its values.
export function draftProblemHint(problem: string): { key: string; params: Record<string, string> } {
  const role = /^\/claude\/(primary|haiku|sonnet|opus|fable)\/model: required$/.exec(problem);
  if (role !== null) return { key: 'agents.hint.roleModel', params: { role: role[1] as string } };
  if (problem === '/opencode/default_model: required') return { key: 'agents.hint.opencodeDefault', params: {} };
  if (problem === '/codex/model: required') return { key: 'agents.hint.codexModel', params: {} };
  // A model id may hold "/" and ": " ends the member's path.
  const limit = /^\/opencode\/models\/(.+)\/limit\/(context|output): positive_integer$/.exec(problem);
  if (limit !== null) {
    return { key: `agents.hint.limit.${limit[2] as string}`, params: { model: limit[1] as string } };
  }
  const limitNumber = /^\/opencode\/models\/(.+)\/limit\/(context|output): whole_number$/.exec(problem);
  if (limitNumber !== null) {
    return { key: 'agents.hint.limitNumber', params: { model: limitNumber[1] as string, field: limitNumber[2] as string } };
  }
  const number = /^(\/(?:claude|codex)\/[a-z_]+): whole_number$/.exec(problem);
  if (number !== null) return { key: 'agents.hint.number', params: { field: number[1] as string } };
  const option = /^\/opencode\/models\/(.+)\/(options|variants|extra): (\/.*: (?:max_depth|protected_path|non_null|valid_json|object_required))$/.exec(problem);
  if (option !== null) {
    return {
      key: 'agents.hint.modelObject',
      params: { model: option[1] as string, field: option[2] as string, problem: option[3] as string },
    };
  }
  if (problem.startsWith('/opencode/models/')) {
    const end = problem.indexOf(': ');
    return { key: 'agents.hint.modelField', params: { path: end < 0 ? problem : problem.slice(0, end) } };
  }
  const extra = /^\/[a-z]+\/extra(\/.*)?: [a-z_]+$/.exec(problem);
  if (extra !== null) return { key: 'agents.hint.extra', params: { path: problem } };
  return { key: 'agents.hint.invalid', params: { path: problem } };
}

export function extraTextOf(config: ModelConfig | null | undefined, agent: AgentId): string {
  if (agent === 'opencode') return '';
  const extra = sectionOf(config, agent)?.extra;
  return isObject(extra) && Object.keys(extra).length > 0 ? JSON.stringify(extra, null, 2) : '';
}

export function storedDraftProblem(config: ModelConfig, agent: AgentId): string {
  return checkModelConfigDraft(config, agent, extraTextOf(config, agent));
}

function asText(value: JsonValue): JsonValue {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  // Nested values go as their JSON text; the manager decides whether it takes them.
  return JSON.stringify(value);
}

export function applyExtraText(config: ModelConfig, agent: AgentId, text: string): ModelConfig {
  const copy = deepCopy(config) as unknown as Record<string, JsonValue>;
  if (agent === 'opencode') return copy as unknown as ModelConfig;
  const section = copy[agent];
  if (!isObject(section)) return copy as unknown as ModelConfig;
  const own = section as JsonObject;
  delete own.extra;
  const checked = checkObjectDraft(text);
  if (checked.kind === 'value' && Object.keys(checked.value).length > 0) {
    own.extra =
      agent === 'claude'
        ? Object.fromEntries(Object.entries(checked.value).map(([key, value]) => [key, asText(value)]))
        : checked.value;
  }
  return copy as unknown as ModelConfig;
}

function blank(value: unknown): boolean {
  return value === undefined || value === null || value === '';
}

/** An `agent_render` answer for one Agent: its section of the configuration and its fragments only. */
export function checkPlannedContent(answer: unknown, agent: AgentId): answer is AgentPreview {
  if (!isObject(answer) || !hasSingleAgentSection(answer.model_config, agent)) return false;
  const fragments = answer.fragments;
  return (
    Array.isArray(fragments) &&
    fragments.length > 0 &&
    fragments.every((entry) => isObject(entry) && entry.agent === agent && typeof entry.content === 'string')
  );
}

export function checkAgentPreview(preview: unknown, target: AgentTarget | null): preview is AgentPreview {
  if (!isObject(preview) || target === null) return false;
  const answer = preview as AgentPreview;
  const { agent, mode } = target;
  if (!hasSingleAgentSection(answer.model_config, agent)) return false;
  const files = listOf<FileEffect>(answer.files);
  const others = [
    ...listOf<{ agent?: unknown }>(answer.fragments).map((entry) => entry?.agent),
    ...listOf<unknown>(answer.drifted_agents),
    ...listOf<{ agent?: unknown }>(answer.managed_collisions).map((entry) => entry?.agent),
    ...files.map((entry) => entry?.agent),
  ];
  if (others.some((id) => id !== agent)) return false;
  for (const state of [answer.state_change, answer.state_backup]) {
    if (state === undefined || state === null) continue;
    if (!isObject(state) || !blank(state.agent) || !blank(state.mode)) return false;
  }
  const rebuilds = files.filter((entry) => entry.mode === 'rebuild');
  const keys = new Set(rebuilds.map((entry) => JSON.stringify([entry.agent, entry.path])));
  if (keys.size !== rebuilds.length) return false;
  if (mode === 'merge') return rebuilds.length === 0;
  return (
    rebuilds.length > 0 &&
    rebuilds.every((entry) => entry.agent === agent) &&
    !files.some((entry) => entry.agent === agent && entry.mode === 'merge')
  );
}

/** The files a preview says changed since our last write, each once. */
export function driftedFiles(preview: AgentPreview): string[] {
  const given: unknown = preview.drifted_files;
  if (!Array.isArray(given)) return [];
  return [...new Set(given.filter((path): path is string => typeof path === 'string' && path !== ''))];
}

export function checkWriteResult(answer: unknown, agent: AgentId): answer is AgentWriteResult {
  if (!isObject(answer) || !Array.isArray(answer.agents) || answer.agents.length !== 1) return false;
  const entry: unknown = answer.agents[0];
  return isObject(entry) && entry.agent === agent && typeof entry.success === 'boolean';
}
