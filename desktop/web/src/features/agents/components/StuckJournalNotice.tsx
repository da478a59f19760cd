import { useState } from 'react';
import { AGENT_DISPLAY_NAMES, AGENT_ORDER } from '@/lib/agents';
import type { AgentId, StuckJournalEntry } from '@/lib/bridge/types';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';

const OPERATIONS = ['create', 'replace', 'delete', 'preserve', 'backup'] as const;

function agentLabel(agent: string | undefined, fallback: string): string {
  return agent !== undefined && (AGENT_ORDER as readonly string[]).includes(agent)
    ? AGENT_DISPLAY_NAMES[agent as AgentId]
    : fallback;
}

/**
 * Writes are off because a journal recovery could not prove: what the interrupted write meant
 * to do, file by file, and the way out once the user has confirmed it.
 */
export function StuckJournalNotice({
  entries,
  onKeep,
}: {
  readonly entries: ReadonlyArray<StuckJournalEntry>;
  readonly onKeep: () => Promise<boolean>;
}) {
  const { t } = useLanguage();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const keep = async () => {
    setBusy(true);
    setFailed(false);
    const ok = await onKeep();
    setBusy(false);
    if (!ok) setFailed(true);
    setConfirming(false);
  };
  return (
    <section className="agent-alert agent-stuck-journal" role="alert" aria-labelledby="agent-stuck-journal-title">
      <h3 id="agent-stuck-journal-title">{t('agents.stuck.title')}</h3>
      <p>{t('agents.stuck.explain')}</p>
      {entries.length > 0 && (
        <ul className="agent-stuck-journal__entries">
          {entries.map((entry, index) => {
            const operation = (OPERATIONS as readonly string[]).includes(entry.operation) ? entry.operation : 'replace';
            return (
              <li key={`${entry.path}:${index}`}>
                <span>
                  {t('agents.stuck.entry', {
                    agent: agentLabel(entry.agent, t('agents.stuck.managerRecord')),
                    operation: t(`agents.stuck.operation.${operation}`),
                  })}
                </span>
                <code>{redactSecrets(entry.path)}</code>
                <span>
                  {entry.backup_path !== undefined && entry.backup_path !== ''
                    ? t('agents.stuck.backup', { backup: redactSecrets(entry.backup_path) })
                    : t('agents.stuck.noBackup')}
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {confirming ? (
        <div className="agent-stuck-journal__confirm">
          <p>{t('agents.stuck.confirm')}</p>
          <button type="button" className="primary-button" disabled={busy} onClick={() => void keep()}>
            {t('agents.stuck.confirmYes')}
          </button>
          <button type="button" className="text-button" disabled={busy} onClick={() => setConfirming(false)}>
            {t('agents.stuck.cancel')}
          </button>
        </div>
      ) : (
        <button type="button" className="text-button" onClick={() => setConfirming(true)}>
          {t('agents.stuck.keep')}
        </button>
      )}
      {failed && <p>{t('agents.stuck.failed')}</p>}
    </section>
  );
}
