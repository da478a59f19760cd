import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';

export interface ApiKeysScreenProps {
  readonly api: DesktopApi;
}

export function ApiKeysScreen(_props: ApiKeysScreenProps) {
  return <SectionFrame titleKey="section.apiKeys.title" />;
}
