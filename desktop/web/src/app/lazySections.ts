import { lazy } from 'react';

// The sections past the first screen come in chunks of their own, fetched when first
// opened: the first screen parses only the frame, the gate and the Router section.
export const AgentsSection = lazy(() =>
  import('@/features/agents/components/AgentsSection').then((module) => ({ default: module.AgentsSection })),
);
export const ApiKeySection = lazy(() =>
  import('@/features/api_keys/components/ApiKeySection').then((module) => ({ default: module.ApiKeySection })),
);
export const UsageSection = lazy(() =>
  import('@/features/usage/components/UsageSection').then((module) => ({ default: module.UsageSection })),
);
export const ImagesSection = lazy(() =>
  import('@/features/images/components/ImagesSection').then((module) => ({ default: module.ImagesSection })),
);
export const LogsSection = lazy(() =>
  import('@/features/logs/components/LogsSection').then((module) => ({ default: module.LogsSection })),
);
export const SettingsSection = lazy(() =>
  import('@/features/settings/components/SettingsSection').then((module) => ({ default: module.SettingsSection })),
);
