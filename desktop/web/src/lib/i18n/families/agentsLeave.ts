import type { Family } from './types';

// The leave dialog's texts; the rest of the agents family lives with the
// Agents screens.
const zhCN = {
  'agents.leave.overline': '未保存的 Agent 草稿',
  'agents.leave.title': '放弃更改并离开？',
  'agents.leave.description': '当前 Agent 配置包含未保存更改。离开后这些更改将丢失。',
  'agents.leave.busy': 'Agent 配置操作正在进行。请等待操作完成后再离开。',
  'agents.leave.cancel': '继续编辑',
  'agents.leave.confirm': '放弃并离开',
} as const;

export const agentsLeaveTexts: Family<typeof zhCN> = {
  'zh-CN': zhCN,
  en: {
    'agents.leave.overline': 'UNSAVED AGENT DRAFT',
    'agents.leave.title': 'Discard changes and leave?',
    'agents.leave.description':
      'This Agent configuration has unsaved changes. They will be lost if you leave.',
    'agents.leave.busy':
      'An Agent configuration operation is in progress. Wait for it to finish before leaving.',
    'agents.leave.cancel': 'Keep editing',
    'agents.leave.confirm': 'Discard and leave',
  },
};
