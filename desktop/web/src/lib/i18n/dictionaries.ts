import { agentsLeaveTexts } from './families/agentsLeave';
import { filesTexts } from './families/files';
import { frameTexts } from './families/frame';
import { identityTexts } from './families/identity';
import { routerTexts } from './families/router';
import { routerFailureTexts } from './families/routerFailure';
import { routerOccupantTexts } from './families/routerOccupant';
import type { Family, Texts } from './families/types';

export const LANGUAGES = ['zh-CN', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = 'zh-CN';

export type Dictionary = Readonly<Record<string, string>>;
export type Dictionaries = Readonly<Record<Language, Dictionary>>;

// Each family keeps both languages side by side. The first screen's families (the frame,
// the sign-in gate, the Router section with its log bundle's file failures, and the leave
// question) come with the entry script;
// a section that loads in a chunk of its own adds its families when its module first runs,
// so their texts travel in that chunk.
const dictionaries: Record<Language, Record<string, string>> = { 'zh-CN': {}, en: {} };

export const DICTIONARIES: Dictionaries = dictionaries;

export function addTexts(...families: ReadonlyArray<Family<Texts>>): void {
  for (const family of families) {
    for (const language of LANGUAGES) {
      Object.assign(dictionaries[language], family[language]);
    }
  }
}

addTexts(frameTexts, agentsLeaveTexts, identityTexts, routerTexts, routerFailureTexts, routerOccupantTexts, filesTexts);
