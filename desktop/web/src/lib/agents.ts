import type { AgentId } from './bridge/types';

// Lists of Agents are always shown in this order.
export const AGENT_ORDER: readonly AgentId[] = ['claude', 'opencode', 'codex'];

export const AGENT_DISPLAY_NAMES: Readonly<Record<AgentId, string>> = {
  claude: 'Claude Code',
  opencode: 'OpenCode',
  codex: 'Codex',
};

export function isAgentId(value: unknown): value is AgentId {
  return typeof value === 'string' && (AGENT_ORDER as readonly string[]).includes(value);
}
