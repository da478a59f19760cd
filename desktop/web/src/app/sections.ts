// The seven sections in navigation order; the key is also the main area's
// data-section value.
export const SECTION_KEYS = ['router', 'agents', 'api-keys', 'usage', 'images', 'logs', 'settings'] as const;
export type SectionKey = (typeof SECTION_KEYS)[number];

export interface SectionInfo {
  readonly key: SectionKey;
  readonly navKey: string;
  readonly shortKey: string;
  readonly titleKey: string;
}

export const SECTIONS: readonly SectionInfo[] = [
  { key: 'router', navKey: 'nav.router', shortKey: 'nav.routerShort', titleKey: 'section.router.title' },
  { key: 'agents', navKey: 'nav.agents', shortKey: 'nav.agentsShort', titleKey: 'section.agents.title' },
  { key: 'api-keys', navKey: 'nav.apiKeys', shortKey: 'nav.apiKeysShort', titleKey: 'section.apiKeys.title' },
  { key: 'usage', navKey: 'nav.usage', shortKey: 'nav.usageShort', titleKey: 'section.usage.title' },
  { key: 'images', navKey: 'nav.images', shortKey: 'nav.imagesShort', titleKey: 'section.images.title' },
  { key: 'logs', navKey: 'nav.logs', shortKey: 'nav.logsShort', titleKey: 'section.logs.title' },
  { key: 'settings', navKey: 'nav.settings', shortKey: 'nav.settingsShort', titleKey: 'section.settings.title' },
];
