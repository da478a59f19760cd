import type { AgentId } from '@/lib/bridge/types';

// One filled path per mark, drawn in a 24 by 24 box; the colour comes from the
// agent-logo--<agent> class.
const MARKS: Readonly<Record<AgentId, string>> = {
  claude:
    'M12 1.5l1.6 6.3 5.8-2.9-3.9 5.1 6.5.9-6.5 1.9 4.2 4.9-5.9-2.6-1.8 6.4-1.6-6.4-5.9 2.6 4.2-4.9L2.5 11l6.5-.9L5.1 4.9l5.8 2.9z',
  opencode:
    'M4 3h16a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1zm2 4v10h12V7zm2 2h4v2H8zm0 4h8v2H8z',
  codex:
    'M12 2l8.66 5v10L12 22l-8.66-5V7zm0 4.3L7.06 9.15v5.7L12 17.7l4.94-2.85v-5.7zM12 9.5l2.17 1.25v2.5L12 14.5l-2.17-1.25v-2.5z',
};

export function AgentLogo({ agent }: { readonly agent: AgentId }) {
  return (
    <svg
      className={`agent-logo agent-logo--${agent}`}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
    >
      <path d={MARKS[agent]} fill="currentColor" fillRule="evenodd" />
    </svg>
  );
}
