import { useState } from 'react';
import { WithAddresses } from '@/components/Address';
import type { DesktopApi } from '@/lib/bridge/desktopApi';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import type { AgentPreview } from '../agentRules';
import { ApprovalExits } from './ApprovalExits';
import { agentName } from './FileEffectCard';

export interface PlannedContentProps {
  readonly api: Pick<DesktopApi, 'writeClipboardText'>;
  readonly preview: AgentPreview;
  // Where the Agent's linked files point, as detection read them.
  readonly linkTargets: readonly string[];
  readonly onBack: () => void;
  readonly onCancel: () => void;
}

// What a write would put in a file kept as a link, the key masked: shown to be merged by
// hand, since the program never writes through a link. There is nothing to approve. The
// fragments hold only our members, not the settings already in the file, so the page says
// they go into the file beside the user's own and never in its place.
export function PlannedContent({ api, preview, linkTargets, onBack, onCancel }: PlannedContentProps) {
  const { t } = useLanguage();
  const [copied, setCopied] = useState<number | null>(null);
  const [copyFailed, setCopyFailed] = useState(false);
  const copy = async (index: number, text: string) => {
    try {
      await api.writeClipboardText(text);
      setCopied(index);
      setCopyFailed(false);
    } catch {
      setCopied(null);
      setCopyFailed(true);
    }
  };
  const contents = (preview.fragments ?? []).map((fragment) => redactSecrets(fragment.content ?? ''));
  // The key never leaves the program: the user puts their own in where the mask stands.
  const masked = contents.some((content) => content.includes('[REDACTED]'));
  return (
    <div className="preview-layout agent-planned-content">
      <div className="preview-main">
        {linkTargets.map((target) => (
          <p key={target} className="agent-card__link-note" role="note">
            {t('agents.card.linkTarget', { target: redactSecrets(target) })}
          </p>
        ))}
        <section className="preview-agent">
          <div className="preview-agent__heading">
            <h4>{t('agents.linked.planned')}</h4>
          </div>
          <p className="agent-planned-content__merge" role="note">
            {t('agents.linked.mergeByHand')}
          </p>
          {masked && (
            <p className="agent-planned-content__key" role="note">
              {t('agents.linked.fillKey')}
            </p>
          )}
          {(preview.fragments ?? []).map((fragment, index) => {
            const content = contents[index] ?? '';
            return (
              <article key={index} className="fragment-card">
                <strong>
                  {agentName(fragment.agent)} / {redactSecrets(fragment.role ?? '')}
                </strong>
                <code>{redactSecrets(fragment.path ?? '')}</code>
                <pre>
                  <WithAddresses text={content} />
                </pre>
                <button type="button" className="text-button" onClick={() => void copy(index, content)}>
                  {t(copied === index ? 'agents.linked.copied' : 'agents.linked.copy')}
                </button>
              </article>
            );
          })}
          {copyFailed && (
            <p className="agent-alert" role="alert">
              {t('agents.linked.copyFailed')}
            </p>
          )}
        </section>
      </div>
      {/* Nothing is written from here: narrow, nothing stays in view over the content. */}
      <aside className="approval-rail">
        <div className="approval-boundary">
          <p className="overline">{t('agents.approvalBoundary')}</p>
          <p>{t('agents.linked.notWritten')}</p>
        </div>
        <ApprovalExits onBack={onBack} onCancel={onCancel} />
      </aside>
    </div>
  );
}
