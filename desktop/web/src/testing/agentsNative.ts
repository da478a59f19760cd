import type { AgentId, JsonObject, ModelConfig } from '@/lib/bridge/types';
import { FakeBridge } from '@/testing/fakeBridge';

// A scripted native side of the Agent commands for the flow and screen tests.

export function agentEntry(agent: AgentId, fields: JsonObject = {}): JsonObject {
  const formats: Record<AgentId, string> = { claude: 'json', opencode: 'jsonc', codex: 'toml' };
  return {
    agent,
    path: `/home/user/.config/${agent}/settings.${formats[agent]}`,
    format: formats[agent],
    exists: true,
    writable: true,
    configured: false,
    invalid: false,
    recovery: { eligible: false, reasons: [], files: [] },
    cleanup: { managed: false, available: false },
    ...fields,
  };
}

export interface AgentsNative {
  readonly bridge: FakeBridge;
  entries: Record<AgentId, JsonObject>;
  credentialPresent: boolean;
  existing: ModelConfig;
  flows: number;
  models: string[];
  // When set, the next answers of that command wait for release().
  hold(command: string): { release: () => void; reject: (reason: unknown) => void };
}

export function previewFor(agent: AgentId, config: ModelConfig, fields: JsonObject = {}): JsonObject {
  return {
    revision_token: 'rev-1',
    model_config: config as unknown as JsonObject,
    fragments: [{ agent, role: 'settings', path: `/home/user/.config/${agent}`, format: 'json', content: '{"env":{"ANTHROPIC_AUTH_TOKEN":"<api-key>"}}' }],
    files: [
      {
        agent,
        mode: 'merge',
        path: `/home/user/.config/${agent}/settings.json`,
        role: 'settings',
        format: 'json',
        operation: 'replace',
        backup_required: true,
        backup_pattern: 'settings.json.bak-*',
        backup_sensitive: true,
      },
    ],
    managed_config_drift: false,
    drifted_agents: [],
    managed_collisions: [],
    requires_codex_auth_approval: false,
    ...fields,
  };
}

export function agentsNative(): AgentsNative {
  const bridge = new FakeBridge();
  const holds = new Map<string, { promise: Promise<void>; release: () => void; reject: (reason: unknown) => void }>();
  const native: AgentsNative = {
    bridge,
    entries: { claude: agentEntry('claude'), opencode: agentEntry('opencode'), codex: agentEntry('codex') },
    credentialPresent: true,
    existing: { version: 1, codex: { model: 'gpt-a' } },
    flows: 0,
    models: ['gpt-a', 'gpt-b', 'claude-x'],
    hold(command) {
      let release = () => {};
      let reject: (reason: unknown) => void = () => {};
      const promise = new Promise<void>((resolve, fail) => {
        release = resolve;
        reject = fail;
      });
      holds.set(command, { promise, release, reject });
      return { release, reject };
    },
  };
  const held = async (command: string) => {
    const hold = holds.get(command);
    if (hold !== undefined) {
      holds.delete(command);
      await hold.promise;
    }
  };
  bridge
    .answer('agent_detect', async () => {
      await held('agent_detect');
      return { agents: [native.entries.claude, native.entries.opencode, native.entries.codex] };
    })
    .answer('get_credential', async () => {
      await held('get_credential');
      return native.credentialPresent
        ? { present: true, fingerprint: 'ZHQA', saved_at: '2026-01-01T00:00:00+00:00' }
        : { present: false, fingerprint: '', saved_at: null };
    })
    .answer('agent_models', async () => {
      await held('agent_models');
      native.flows += 1;
      return {
        flow_id: `flow-${native.flows}`,
        models: native.models,
        catalog_token: 'catalog-token',
        router_base_url: 'http://127.0.0.1:19099',
        api_base_url: 'http://127.0.0.1:19099/v1',
        existing: { model_config: native.existing, unavailable_models: {}, drifted_agents: [] },
        preset: { model_config: { version: 1, claude: { primary: { model: 'claude-x' } } }, unavailable_agents: [] },
      };
    })
    .answer('agent_model_flow_destroy', () => null);
  return native;
}

export async function settle(turns = 60): Promise<void> {
  for (let i = 0; i < turns; i += 1) await Promise.resolve();
}
