// A family's texts: the Simplified Chinese dictionary fixes the keys and the
// English one must hold exactly the same keys.
export type Texts = Readonly<Record<string, string>>;

export interface Family<T extends Texts> {
  readonly 'zh-CN': T;
  readonly en: { readonly [K in keyof T]: string };
}
