import { useLanguage } from '@/lib/i18n/LanguageProvider';

export interface ApprovalExitsProps {
  readonly onBack?: (() => void) | undefined;
  readonly onCancel?: (() => void) | undefined;
}

// The two ways out of a plan, under its approval box: back to the editor, or the detection.
export function ApprovalExits({ onBack, onCancel }: ApprovalExitsProps) {
  const { t } = useLanguage();
  return (
    <div className="approval-exits">
      <button type="button" className="text-button" onClick={onBack}>
        {t('agents.backToConfigure')}
      </button>
      <button type="button" className="text-button" onClick={onCancel}>
        {t('agents.cancelDetection')}
      </button>
    </div>
  );
}
