import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';

export interface RouterScreenProps {
  readonly api: DesktopApi;
  readonly onNavigateToAgents: () => void;
  readonly onNavigateToLogs: () => void;
}

export function RouterScreen(_props: RouterScreenProps) {
  return <SectionFrame titleKey="section.router.title" />;
}
