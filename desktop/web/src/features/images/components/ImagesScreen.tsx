import { SectionFrame } from '@/components/SectionFrame';
import type { DesktopApi } from '@/lib/bridge/desktopApi';

export interface ImagesScreenProps {
  readonly api: DesktopApi;
}

export function ImagesScreen(_props: ImagesScreenProps) {
  return <SectionFrame titleKey="section.images.title" />;
}
