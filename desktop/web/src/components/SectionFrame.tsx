import { useLanguage } from '@/lib/i18n/LanguageProvider';

// The frame a section shows until its own screen is built.
export function SectionFrame({ titleKey }: { readonly titleKey: string }) {
  const { t } = useLanguage();
  const title = t(titleKey);
  return (
    <section className="section-frame" aria-label={title}>
      <h2 className="section-frame__title">{title}</h2>
    </section>
  );
}
