import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import type { UpdateCheckResult } from '@/lib/bridge/types';

export interface SettingsScreenProps {
  readonly api: DesktopApi;
  readonly updateResult: UpdateCheckResult | null;
  readonly checkingForUpdate: boolean;
  readonly updateCheckError: boolean;
  readonly onCheckForUpdate: () => void;
}

export function SettingsScreen(_props: SettingsScreenProps) {
  return <SectionFrame titleKey="section.settings.title" />;
}
