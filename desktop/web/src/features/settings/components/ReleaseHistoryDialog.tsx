import { useEffect, useRef, type MouseEvent } from 'react';
import { useEscapeKey } from '@/components/useEscapeKey';
import type { ChangelogEntry } from '../changelog';
import { ChangelogMarkdown } from './ChangelogMarkdown';

export interface ReleaseHistoryDialogProps {
  readonly title: string;
  readonly closeLabel: string;
  readonly emptyLabel: string;
  readonly entries: readonly ChangelogEntry[];
  readonly selectedVersion: string | null;
  readonly onSelect: (version: string) => void;
  readonly onClose: () => void;
}

export function ReleaseHistoryDialog({
  title,
  closeLabel,
  emptyLabel,
  entries,
  selectedVersion,
  onSelect,
  onClose,
}: ReleaseHistoryDialogProps) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    closeRef.current?.focus();
  }, []);
  useEscapeKey(onClose);

  const shown = entries.find((entry) => entry.version === selectedVersion) ?? entries[0] ?? null;
  const onBackdropPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  return (
    <div className="dialog-backdrop" onMouseDown={onBackdropPress}>
      <section className="history-dialog" role="dialog" aria-modal="true" aria-labelledby="history-dialog-title">
        <div className="history-dialog__head">
          <h2 id="history-dialog-title">{title}</h2>
          <button ref={closeRef} type="button" className="text-button" onClick={onClose}>
            {closeLabel}
          </button>
        </div>
        {shown === null ? (
          <p className="settings-block__status">{emptyLabel}</p>
        ) : (
          <div className="changelog-browser">
            <div className="changelog-browser__versions" role="group" aria-label={title}>
              {entries.map((entry) => (
                <button
                  key={entry.version}
                  type="button"
                  aria-current={entry === shown ? 'true' : undefined}
                  onClick={() => onSelect(entry.version)}
                >
                  <strong>v{entry.version}</strong>
                  {entry.date !== '' && <span>{entry.date}</span>}
                </button>
              ))}
            </div>
            <div className="changelog-browser__body" tabIndex={0} aria-label={`v${shown.version}`}>
              <ChangelogMarkdown source={shown.body} />
            </div>
          </div>
        )}
      </section>
    </div>
  );
}
