import { AGENT_DISPLAY_NAMES, isAgentId } from '@/lib/agents';
import { agentWarningTexts } from '@/lib/i18n/families/agentWarnings';
import { useLanguage } from '@/lib/i18n/LanguageProvider';
import { redactSecrets } from '@/lib/validation/redaction';
import { effectPreserveScopes, effectWarnings, type AgentWriteResult, type EngineWarning, type FileEffect } from '../agentRules';

const KNOWN_OPERATIONS = new Set(['create', 'replace', 'delete', 'backup', 'preserve']);

// Why a cleanup deletes a file without keeping a backup: shown as a line of its own.
const NO_BACKUP_CODES: ReadonlySet<string> = new Set(['ours_alone_no_backup', 'migration_undone_no_backup']);

/** The text key of an engine warning's code, or undefined for a code the page has no words for. */
export function warningKey(code: string): string | undefined {
  const key = `agents.warning.${code}`;
  return Object.hasOwn(agentWarningTexts['zh-CN'], key) ? key : undefined;
}

/**
 * The effect's warnings when the page has words for every one of them; null otherwise, and
 * the card shows the engine's English text as it came.
 */
export function wordedWarnings(effect: FileEffect): EngineWarning[] | null {
  const warnings = effectWarnings(effect);
  return warnings !== null && warnings.every((warning) => warningKey(warning.code) !== undefined) ? warnings : null;
}

// What the change keeps, in the page's words when it has them for every scope, else the
// engine's English as it came.
function preservedTexts(t: (key: string, params?: Record<string, string>) => string, effect: FileEffect): string[] {
  const scopes = effectPreserveScopes(effect);
  if (scopes !== null && scopes.every((scope) => warningKey(scope.code) !== undefined)) {
    return scopes.map((scope) => t(warningKey(scope.code) ?? '', warningParams(scope)));
  }
  return (effect.preserves ?? []).map(redactSecrets);
}

export function noBackupReason(effect: FileEffect): string | undefined {
  const code = wordedWarnings(effect)?.find((warning) => NO_BACKUP_CODES.has(warning.code))?.code;
  return code === undefined ? undefined : warningKey(code);
}

// A warning's words with its texts put in, each masked.
function warningParams(warning: EngineWarning): Record<string, string> {
  return Object.fromEntries(Object.entries(warning.params).map(([name, value]) => [name, redactSecrets(value)]));
}

export function agentName(agent: string | undefined): string {
  if (agent === undefined) return '';
  return isAgentId(agent) ? AGENT_DISPLAY_NAMES[agent] : redactSecrets(agent);
}

// One planned or performed file effect: of a preview, a write result or a cleanup.
export function FileEffectCard({ effect }: { readonly effect: FileEffect }) {
  const { t } = useLanguage();
  const operation = effect.operation ?? '';
  const rebuild = effect.mode === 'rebuild';
  const preserves = preservedTexts(t, effect);
  const worded = wordedWarnings(effect);
  return (
    <article className={rebuild ? 'effect-card effect-card--rebuild' : 'effect-card'}>
      <div className="effect-card__badges">
        <span>{KNOWN_OPERATIONS.has(operation) ? t(`agents.operation.${operation}`) : redactSecrets(operation)}</span>
        {(effect.mode === 'merge' || rebuild) && <span>{t(`agents.mode.${effect.mode}`)}</span>}
        {effect.backup_sensitive === true && <span className="effect-card__sensitive">{t('agents.sensitiveBackup')}</span>}
      </div>
      <dl className="effect-card__details">
        {effect.agent !== undefined && effect.agent !== '' && (
          <div>
            <dt>{t('agents.effect.agent')}</dt>
            <dd>{agentName(effect.agent)}</dd>
          </div>
        )}
        {effect.role !== undefined && effect.role !== '' && (
          <div>
            <dt>{t('agents.effect.role')}</dt>
            <dd>{redactSecrets(effect.role)}</dd>
          </div>
        )}
      </dl>
      <span className="effect-card__label">{t('agents.effect.path')}</span>
      <code>{redactSecrets(effect.path ?? '')}</code>
      {effect.backup_required === true && effect.backup_pattern !== undefined && (
        <>
          <span className="effect-card__label">{t('agents.effect.backupPattern')}</span>
          <code className="backup-path">{redactSecrets(effect.backup_pattern)}</code>
        </>
      )}
      {effect.backup_path !== undefined && effect.backup_path !== '' && (
        <code className="backup-path">{redactSecrets(effect.backup_path)}</code>
      )}
      {preserves.length > 0 && (
        <p>
          <strong>{t('agents.effect.preserves')}</strong> {preserves.join(t('agents.effect.listSeparator'))}
        </p>
      )}
      {worded?.map((warning, index) =>
        NO_BACKUP_CODES.has(warning.code) ? (
          <p key={index} className="effect-card__no-backup">
            {t(warningKey(warning.code) ?? '', warningParams(warning))}
          </p>
        ) : (
          <p key={index} className="effect-card__warning">
            <strong>{t('agents.effect.warning')}</strong> {t(warningKey(warning.code) ?? '', warningParams(warning))}
          </p>
        ),
      )}
      {worded === null && effect.warning !== undefined && effect.warning !== '' && (
        <p className="effect-card__warning">
          <strong>{t('agents.effect.warning')}</strong> {redactSecrets(effect.warning)}
        </p>
      )}
    </article>
  );
}

export function StateEffects({ owner }: { readonly owner: { state_change?: FileEffect; state_backup?: FileEffect } }) {
  const effects = [owner.state_change, owner.state_backup].filter((effect): effect is FileEffect => effect != null);
  if (effects.length === 0) return null;
  return (
    <div className="preview-files result-state-effects">
      {effects.map((effect, index) => (
        <FileEffectCard key={index} effect={effect} />
      ))}
    </div>
  );
}

// A preview's file effects, then its state change and state backup.
export function EffectsSection({
  heading,
  owner,
}: {
  readonly heading: string;
  readonly owner: { files?: readonly FileEffect[]; state_change?: FileEffect; state_backup?: FileEffect };
}) {
  return (
    <section className="preview-agent">
      <div className="preview-agent__heading">
        <h4>{heading}</h4>
      </div>
      <div className="preview-files">
        {(owner.files ?? []).map((effect, index) => (
          <FileEffectCard key={index} effect={effect} />
        ))}
        {owner.state_change != null && <FileEffectCard effect={owner.state_change} />}
        {owner.state_backup != null && <FileEffectCard effect={owner.state_backup} />}
      </div>
    </section>
  );
}

// What happened to a changed path, from the effect the written preview planned for it.
function changeKey(path: string, effects: readonly FileEffect[]): string {
  const operation = effects.find((effect) => effect.path === path && effect.operation !== 'backup')?.operation;
  if (operation === 'create') return 'agents.created';
  if (operation === 'delete') return 'agents.removed';
  return 'agents.changed';
}

// One card per Agent of a write or cleanup result: its outcome, changed paths, backups and code.
export function ResultGrid({
  result,
  rebuild = false,
  cleanup = false,
}: {
  readonly result: AgentWriteResult;
  readonly rebuild?: boolean;
  readonly cleanup?: boolean;
}) {
  const { t } = useLanguage();
  const line = (modifier: string) => (cleanup ? 'cleanup-result-path' : `result-path${modifier}`);
  return (
    <div className="result-grid">
      {result.agents.map((entry, index) => (
        <article key={index} className="result-card">
          <div className="result-card__heading">
            <strong>{agentName(entry.agent)}</strong>
            {rebuild && <span className="result-mode">{t('agents.mode.rebuild')}</span>}
            <span className={entry.success === true ? 'result-ok' : 'result-fail'}>
              {t(entry.success === true ? 'agents.success' : 'agents.failure')}
            </span>
          </div>
          {(entry.changed ?? []).map((path) => (
            <p key={`c:${path}`} className={line('')}>
              <span>{t(changeKey(path, result.planned_effects ?? []))}</span> <code>{redactSecrets(path)}</code>
            </p>
          ))}
          {(entry.backups ?? []).map((path) => (
            <p key={`b:${path}`} className={line(' result-path--backup')}>
              <span>{t('agents.backups')}</span>{' '}
              <code className={cleanup ? 'backup-path' : undefined}>{redactSecrets(path)}</code>
            </p>
          ))}
          {typeof entry.error_code === 'string' && entry.error_code !== '' && (
            <p className={line(' result-path--error')}>{t('agents.errorCode', { code: redactSecrets(entry.error_code) })}</p>
          )}
        </article>
      ))}
    </div>
  );
}
