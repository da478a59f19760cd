import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import type { RegisterLeaveGuard, RequestLeave } from '@/lib/navigation';

export interface AgentsScreenProps {
  readonly api: DesktopApi;
  readonly onNavigateToApiKeys: () => void;
  readonly onRequestLeave: RequestLeave;
  readonly onDirtyChange: (dirty: boolean) => void;
  readonly registerLeaveGuard: RegisterLeaveGuard;
}

export function AgentsScreen(_props: AgentsScreenProps) {
  return <SectionFrame titleKey="section.agents.title" />;
}
