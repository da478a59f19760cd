import { exportSupportBundle } from './supportBundle';

describe('exportSupportBundle', () => {
  const failed = (detail: string) => ({ key: 'router.exportFailed', params: { detail }, role: 'alert' });
  it.each<[string, () => unknown, unknown]>([
    ['a written bundle', () => '/home/u/导出/bundle 1.zip', { key: 'router.exportedTo', params: { path: '/home/u/导出/bundle 1.zip' }, role: 'status' }],
    ['a path holding a secret', () => '/tmp/token=abc.zip', { key: 'router.exportedTo', params: { path: '/tmp/token=[REDACTED]' }, role: 'status' }],
    ['an answer without its path', () => null, failed('EXPORT_FAILED')],
    ['an empty path', () => '', failed('EXPORT_FAILED')],
    ['a record for a path', () => ({ path: '/home/u/b.zip' }), failed('EXPORT_FAILED')],
    ['a dismissed dialog', () => Promise.reject({ code: 'DIALOG_CANCELLED', message: 'export cancelled' }), { key: 'router.exportCancelled', role: 'status' }],
    ['an unwritable file', () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write support bundle' }), failed('EXPORT_FAILED: cannot write support bundle')],
    ['a refusal without a message', () => Promise.reject({ code: 'INVALID_PATH' }), failed('INVALID_PATH')],
    [
      'a file that could not be written, with why',
      () => Promise.reject({ code: 'EXPORT_FAILED', message: 'cannot write support bundle', details: { path: '/ro/b.zip', rule: 'file_read_only' } }),
      { key: 'files.write.file_read_only', params: { path: '/ro/b.zip' }, role: 'alert' },
    ],
    [
      'a path holding a secret, with why',
      () => Promise.reject({ code: 'EXPORT_FAILED', details: { path: '/tmp/token=abc.zip', rule: 'file_link' } }),
      { key: 'files.write.file_link', params: { path: '/tmp/token=[REDACTED]' }, role: 'alert' },
    ],
    [
      'details of another kind',
      () => Promise.reject({ code: 'EXPORT_FAILED', message: 'm', details: { path: '/b.zip', rule: 'json' } }),
      failed('EXPORT_FAILED: m (/b.zip: json)'),
    ],
    ['a refusal without a code', () => Promise.reject('plain'), failed('EXPORT_FAILED')],
  ])('%s', async (_name, answer, outcome) => {
    expect(await exportSupportBundle({ exportSupportBundle: async () => answer() })).toEqual(outcome);
  });
});
