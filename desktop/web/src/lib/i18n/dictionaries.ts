import { agentsTexts } from './families/agents';
import { agentsLeaveTexts } from './families/agentsLeave';
import { apikeyTexts } from './families/apikey';
import { frameTexts } from './families/frame';
import { identityTexts } from './families/identity';
import { imagesTexts } from './families/images';
import { logsTexts } from './families/logs';
import { routerTexts } from './families/router';
import { routerFailureTexts } from './families/routerFailure';
import { routerOccupantTexts } from './families/routerOccupant';
import { settingsTexts } from './families/settings';
import { usageTexts } from './families/usage';
import type { Family, Texts } from './families/types';

export const LANGUAGES = ['zh-CN', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = 'zh-CN';

export type Dictionary = Readonly<Record<string, string>>;
export type Dictionaries = Readonly<Record<Language, Dictionary>>;

// Each family keeps both languages side by side; a screen adds its family to
// this list.
const FAMILIES: ReadonlyArray<Family<Texts>> = [
  frameTexts,
  agentsLeaveTexts,
  agentsTexts,
  identityTexts,
  routerTexts,
  routerFailureTexts,
  routerOccupantTexts,
  logsTexts,
  settingsTexts,
  apikeyTexts,
  usageTexts,
  imagesTexts,
];

function merge(language: Language): Dictionary {
  const dictionary: Record<string, string> = {};
  for (const family of FAMILIES) {
    Object.assign(dictionary, family[language]);
  }
  return Object.freeze(dictionary);
}

export const DICTIONARIES: Dictionaries = Object.freeze({
  'zh-CN': merge('zh-CN'),
  en: merge('en'),
});
