import { useEffect, useRef, type MouseEvent } from 'react';
import { WithAddresses } from './Address';
import { keepFocusBetween } from './dialogKeys';
import { useEscapeKey } from './useEscapeKey';

export interface ConfirmDialogProps {
  readonly title: string;
  readonly description: string;
  readonly notes?: string;
  readonly confirmLabel: string;
  readonly cancelLabel: string;
  readonly danger: boolean;
  readonly onConfirm: () => void;
  readonly onCancel: () => void;
}

// The page's one modal confirmation. Escape, the cancel button or a press on
// the backdrop itself cancel; the focus starts on cancel and stays between
// the two buttons.
export function ConfirmDialog({
  title,
  description,
  notes,
  confirmLabel,
  cancelLabel,
  danger,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const keys = keepFocusBetween(cancelRef, confirmRef);

  useEffect(() => {
    cancelRef.current?.focus();
  }, []);
  useEscapeKey(onCancel);

  const onBackdropPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) {
      onCancel();
    }
  };

  return (
    <div className="dialog-backdrop" onMouseDown={onBackdropPress}>
      <div
        className={danger ? 'danger-dialog' : 'danger-dialog confirm-dialog'}
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-dialog-title"
        aria-describedby="confirm-dialog-description"
      >
        <h2 id="confirm-dialog-title">{title}</h2>
        <p id="confirm-dialog-description">{description}</p>
        {notes !== undefined && (
          <div className="confirm-dialog__notes" tabIndex={0}>
            <WithAddresses text={notes} />
          </div>
        )}
        <div className="danger-dialog__actions">
          <button
            ref={cancelRef}
            type="button"
            className="text-button"
            onClick={onCancel}
            onKeyDown={keys.onCancelKeyDown}
          >
            {cancelLabel}
          </button>
          <button
            ref={confirmRef}
            type="button"
            className={danger ? 'control-button control-button--danger' : 'control-button'}
            onClick={onConfirm}
            onKeyDown={keys.onConfirmKeyDown}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
