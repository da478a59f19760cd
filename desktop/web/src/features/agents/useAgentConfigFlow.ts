import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import type { AgentId } from '@/lib/bridge/types';
import { AgentConfigFlow, INITIAL_FLOW_STATE, type FlowState } from './agentConfigFlow';

const NO_SUBSCRIPTION = () => () => {};

// One flow for the panel's life, started anew for another api object or Agent.
export function useAgentConfigFlow(
  api: DesktopApi,
  agent: AgentId,
  onDirtyChange: (dirty: boolean) => void,
): { flow: AgentConfigFlow | null; state: FlowState } {
  const dirtyReport = useRef(onDirtyChange);
  dirtyReport.current = onDirtyChange;
  const [flow, setFlow] = useState<AgentConfigFlow | null>(null);
  useEffect(() => {
    const created = new AgentConfigFlow(api, agent, (dirty) => dirtyReport.current(dirty));
    setFlow(created);
    created.start();
    return () => created.close();
  }, [api, agent]);
  const state = useSyncExternalStore(
    flow?.subscribe ?? NO_SUBSCRIPTION,
    () => (flow !== null && flow.agent === agent ? flow.getState() : INITIAL_FLOW_STATE),
  );
  return { flow: flow !== null && flow.agent === agent ? flow : null, state };
}
