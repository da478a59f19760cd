import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';

export interface UsageScreenProps {
  readonly api: DesktopApi;
  readonly onNavigateToApiKeys: () => void;
}

export function UsageScreen(_props: UsageScreenProps) {
  return <SectionFrame titleKey="section.usage.title" />;
}
