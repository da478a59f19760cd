import type { Family } from './types';

const zhCN = {
  'identity.title': 'GitCode 身份认证',
  'identity.phase.disconnected': '需要登录',
  'identity.phase.authorizing': '等待浏览器授权',
  'identity.phase.connected': '已认证',
  'identity.phase.renewing': '正在自动刷新',
  'identity.phase.expired': '登录已过期，请重新登录',
  'identity.phase.reauth_required': '需要重新登录',
  'identity.phase.rejected': '当前授权已失效，请重新登录',
  'identity.phase.revocation_pending': '本地已退出登录',
  'identity.keyIndependent':
    '请先使用 GitCode 账号完成身份认证以继续使用控制台；模型调用仍使用原 API 密钥，Agent 配置保持不变。',
  'identity.remotePending': '远端退出待确认；当前设备登录状态已停用，不会被迟到结果重新启用。',
  'identity.confirm': '请在浏览器确认登录并核对确认码 {code}；完成后将自动进入应用。',
  'identity.failed': '登录认证暂时未完成，可重试或重新发起登录。',
  'identity.error.certServiceUnavailable':
    '认证服务暂时不可用。这是服务端问题，请稍后重试（CERT_SERVICE_UNAVAILABLE）。',
  'identity.error.networkUnavailable':
    '无法连接认证服务，请检查网络后重试（IDENTITY_NETWORK_UNAVAILABLE）。',
  'identity.error.notConfigured':
    '此版本没有配置认证服务，无法登录。要构建能登录的程序，请按 config/README.md 设置构建参数（IDENTITY_NOT_CONFIGURED）。',
  'identity.error.membershipRequired':
    '当前 GitCode 账号不是所需 GitCode 组织的成员，无法完成认证（ORG_MEMBERSHIP_REQUIRED）。',
  'identity.error.certReauthRequired':
    'GitCode 授权范围不足或已过期。请重新授权，并确认授予 all_user 与 read_groups（CERT_REAUTH_REQUIRED）。',
  'identity.error.operationConflict': '已有认证操作尚未完成，请稍后重试（CERT_OPERATION_CONFLICT）。',
  'identity.error.storageUnavailable': '无法读取本地登录状态存储（IDENTITY_STORAGE_UNAVAILABLE）。',
  'identity.error.busy': '认证服务繁忙，请稍后重试（IDENTITY_BUSY）。',
  'identity.error.invalidState': '本地登录状态异常，请重新登录（IDENTITY_STATE_INVALID）。',
  'identity.connect': '连接 GitCode 账号',
  'identity.disconnect': '取消并重置',
} as const;

export const identityTexts: Family<typeof zhCN> = {
  'zh-CN': zhCN,
  en: {
    'identity.title': 'GitCode authentication',
    'identity.phase.disconnected': 'Sign-in required',
    'identity.phase.authorizing': 'Waiting for browser authorization',
    'identity.phase.connected': 'Authenticated',
    'identity.phase.renewing': 'Refreshing automatically',
    'identity.phase.expired': 'Session expired; sign in again',
    'identity.phase.reauth_required': 'Sign-in required',
    'identity.phase.rejected': 'Authorization is no longer accepted; retry or sign in again',
    'identity.phase.revocation_pending': 'Signed out locally',
    'identity.keyIndependent':
      'Sign in with your GitCode account to continue using the console. Model calls keep your existing API key and Agent configuration.',
    'identity.remotePending':
      'Remote sign-out is not yet confirmed. Late results cannot re-enable the disabled local session.',
    'identity.confirm':
      'Approve sign-in in your browser and check code {code}. The console will unlock automatically.',
    'identity.failed': 'Authentication could not be completed. Retry or sign in again.',
    'identity.error.certServiceUnavailable':
      'The authentication service is temporarily unavailable. This is a server problem; retry later (CERT_SERVICE_UNAVAILABLE).',
    'identity.error.networkUnavailable':
      'The authentication service could not be reached. Check your network and retry (IDENTITY_NETWORK_UNAVAILABLE).',
    'identity.error.notConfigured':
      'This build has no authentication service configured, so it cannot sign in. To build a program that can, set the build settings described in config/README.md (IDENTITY_NOT_CONFIGURED).',
    'identity.error.membershipRequired':
      'This GitCode account is not a member of the required GitCode organization, so authentication cannot finish (ORG_MEMBERSHIP_REQUIRED).',
    'identity.error.certReauthRequired':
      'GitCode authorization is missing the required scope or has expired. Authorize again and allow all_user and read_groups (CERT_REAUTH_REQUIRED).',
    'identity.error.operationConflict':
      'Another authentication operation is still pending. Retry later (CERT_OPERATION_CONFLICT).',
    'identity.error.storageUnavailable':
      'The local authentication store is unreadable (IDENTITY_STORAGE_UNAVAILABLE).',
    'identity.error.busy': 'The authentication service is busy. Retry later (IDENTITY_BUSY).',
    'identity.error.invalidState':
      'The local authentication state is invalid. Sign in again (IDENTITY_STATE_INVALID).',
    'identity.connect': 'Connect GitCode account',
    'identity.disconnect': 'Cancel and reset',
  },
};
