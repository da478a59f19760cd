import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';

export interface LogsScreenProps {
  readonly api: DesktopApi;
}

export function LogsScreen(_props: LogsScreenProps) {
  return <SectionFrame titleKey="section.logs.title" />;
}
