import { useEffect, useRef } from 'react';
import { keepFocusBetween } from '@/components/dialogKeys';
import { useEscapeKey } from '@/components/useEscapeKey';
import { useLanguage } from '@/lib/i18n/LanguageProvider';

// Asks before unsaved Agent changes are dropped. A click on the backdrop does
// nothing; Escape anywhere cancels.
export function LeaveDialog({
  onConfirm,
  onCancel,
}: {
  readonly onConfirm: () => void;
  readonly onCancel: () => void;
}) {
  const { t } = useLanguage();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const keys = keepFocusBetween(cancelRef, confirmRef);

  useEffect(() => {
    cancelRef.current?.focus();
  }, []);
  useEscapeKey(onCancel);

  return (
    <div className="dialog-backdrop">
      <div
        className="danger-dialog leave-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="leave-dialog-title"
        aria-describedby="leave-dialog-description"
      >
        <p className="overline">{t('agents.leave.overline')}</p>
        <h2 id="leave-dialog-title">{t('agents.leave.title')}</h2>
        <p id="leave-dialog-description">{t('agents.leave.description')}</p>
        <div className="danger-dialog__actions">
          <button
            ref={cancelRef}
            type="button"
            className="text-button"
            onClick={onCancel}
            onKeyDown={keys.onCancelKeyDown}
          >
            {t('agents.leave.cancel')}
          </button>
          <button
            ref={confirmRef}
            type="button"
            className="control-button control-button--danger"
            onClick={onConfirm}
            onKeyDown={keys.onConfirmKeyDown}
          >
            {t('agents.leave.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
