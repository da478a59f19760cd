import type { DesktopApi } from './bridge/desktopApi';
import { failureDetail, readFailureCode, readFailureMessage, readFileFailure } from './bridge/failure';
import { fileFailureText } from './fileFailureText';
import { redactSecrets } from './validation/redaction';

// What an export of the log bundle says, as a text key and its values: where the bundle
// went, that the dialog was dismissed, or why it failed (for a file that could not be
// written, the cause the native side named). The Router and Logs sections both offer the
// export and say the same.
export interface BundleOutcome {
  readonly key: string;
  readonly params?: Readonly<Record<string, string>>;
  readonly role: 'status' | 'alert';
}

export async function exportSupportBundle(api: Pick<DesktopApi, 'exportSupportBundle'>): Promise<BundleOutcome> {
  let saved: unknown;
  try {
    saved = await api.exportSupportBundle();
  } catch (reason) {
    const code = readFailureCode(reason, 'EXPORT_FAILED');
    if (code === 'DIALOG_CANCELLED') return { key: 'router.exportCancelled', role: 'status' };
    const file = readFileFailure(reason);
    if (file !== null) return { ...fileFailureText(file, 'write'), role: 'alert' };
    return { key: 'router.exportFailed', params: { detail: failureDetail(code, readFailureMessage(reason)) }, role: 'alert' };
  }
  // The answer names the file written; without it the page cannot say where the bundle went.
  if (typeof saved !== 'string' || saved === '') {
    return { key: 'router.exportFailed', params: { detail: failureDetail('EXPORT_FAILED', '') }, role: 'alert' };
  }
  return { key: 'router.exportedTo', params: { path: redactSecrets(saved) }, role: 'status' };
}
