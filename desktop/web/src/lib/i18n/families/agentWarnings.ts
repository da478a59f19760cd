import type { Family } from './types';

// The Agent engine's warnings, one text a code (`agents.warning.<code>`), with the
// parameters the engine gives each ({backup}, {members}, {path}). Every code of the
// engine's table has a text here in both languages (PageLists.EngineWarningsHaveBothTexts).
const zhCN = {
  'agents.warning.rebuild_replaces_all': '重建会替换完整的 Agent 配置；无关设置、注释和格式都不会保留。',
  'agents.warning.jsonc_migrated': 'opencode.jsonc 将迁移为 opencode.json；注释和格式不会保留。',
  'agents.warning.jsonc_normalized': 'OPENCODE_CONFIG 指向的 JSONC 文件将就地规范为严格 JSON；注释和格式不会保留。',
  'agents.warning.codex_comments_dropped': 'Codex 的 config.toml 将被重写；注释和格式不会保留。',
  'agents.warning.codex_providers_replaced':
    'config.toml 中的 model_providers 不是表：写入会用包含路由服务提供方的表替换它的值，清理时会把原值还回。',
  'agents.warning.codex_auth_change': 'Codex 认证将改为基于文件的 API key 登录，需要单独批准。',
  'agents.warning.backup_sensitive': '备份是敏感的恢复文件，可能包含以前的 API key。',
  'agents.warning.keeps_non_env_fields': 'env 以外的所有顶层字段',
  'agents.warning.keeps_unrelated_toml': '无关的根键和表',
  'agents.warning.keeps_other_root_fields': '除 provider.lorq-router 之外的所有根字段',
  'agents.warning.keeps_other_root_fields_not_model': '除 provider.lorq-router 和 model 之外的所有根字段',
  'agents.warning.keeps_other_providers': '其他所有服务提供方',
  'agents.warning.login_restored': '恢复写入之前的 ChatGPT 登录。',
  'agents.warning.login_restored_yours_kept': '恢复写入之前的 ChatGPT 登录；您之后在 auth.json 中添加的设置保持不变。',
  'agents.warning.login_in_backup': 'auth.json 在写入后有改动：只移除 API key。写入之前的 ChatGPT 登录保存在 {backup}。',
  'agents.warning.pair_in_backup':
    '与 API key 或其地址配套的某项设置在写入后被改动：您的设置保持不变，旁边本应用写入的那一项会被移除而不是还回，因为两者需要一起读取；它之前的值保存在 {backup}。',
  'agents.warning.jsonc_restored': '把 opencode.jsonc 恢复为第一次写入之前的原样，包括注释。',
  'agents.warning.migration_undone': '删除写入时由 opencode.jsonc 生成的 opencode.json。',
  'agents.warning.migration_undone_no_backup':
    '删除写入时由 opencode.jsonc 生成的 opencode.json；opencode.jsonc 会恢复原样，因此不保留它的备份。',
  'agents.warning.migration_values_kept':
    'opencode.json 在写入后有改动：它会保留，并还回 opencode.jsonc 中的值。opencode.jsonc 的原样保存在 {backup}。',
  'agents.warning.ours_alone_no_backup': '不保留备份：此文件由本应用的写入创建，且只包含写入的内容，删除后不留副本。',
  'agents.warning.backups_ours_alone':
    '此前写入为此文件留下的这些备份只包含本应用写入的内容，没有您的任何值，会一并删除：{backups}。',
  'agents.warning.earlier_backups_kept': '此前写入为此文件留下的备份（{backup}）会保留，其中部分可能含有早先的值或密钥。',
  'agents.warning.key_may_stay': '保留为您的某项设置可能仍含本应用写入的 API key，因此此文件保持仅本人可读写（0600）。',
  'agents.warning.origin_unreadable':
    '{members} 在本应用写入之前的值（如有）无法还回：已没有备份 {backup} 保存当时的文件（备份已被删除或改动）。清理只移除本应用写入的内容，不放回任何值。',
  'agents.warning.member_repeated':
    '{path} 中有一项本应用写入的设置出现了不止一次，且并非每一处都保持上次写入时的样子。请只保留您想要的那一项，然后再次清理。',
  'agents.warning.file_too_large':
    '{path} 超过 16777216 字节（16 MiB），这是本应用读取的上限。此文件保持原样未被改动；请将它缩小后再试。',
  'agents.warning.file_too_deep':
    '{path} 的嵌套超过本应用读取的上限（JSON 的对象和列表为 127 层，TOML 的键、数组和表为 128 层）。此文件保持原样未被改动；请减少嵌套后再试。',
} as const;

export const agentWarningTexts: Family<typeof zhCN> = {
  'zh-CN': zhCN,
  en: {
    'agents.warning.rebuild_replaces_all':
      'Rebuild replaces the complete Agent configuration; unrelated settings, comments, and formatting will not be preserved.',
    'agents.warning.jsonc_migrated':
      'opencode.jsonc will be migrated to opencode.json; comments and formatting will not be preserved.',
    'agents.warning.jsonc_normalized':
      'The JSONC file OPENCODE_CONFIG names will be normalized to strict JSON in place; comments and formatting will not be preserved.',
    'agents.warning.codex_comments_dropped':
      'Codex config.toml will be rewritten; comments and formatting will not be preserved.',
    'agents.warning.codex_providers_replaced':
      "model_providers in config.toml is not a table: the write replaces its value with a table that holds the router's provider, and cleanup gives the value back.",
    'agents.warning.codex_auth_change':
      'Codex authentication changes to file-backed API-key login and requires separate approval.',
    'agents.warning.backup_sensitive': 'Backups are sensitive recovery artifacts and may contain a previous API key.',
    'agents.warning.keeps_non_env_fields': 'all non-env top-level fields',
    'agents.warning.keeps_unrelated_toml': 'unrelated root keys and sections',
    'agents.warning.keeps_other_root_fields': 'all root fields other than provider.lorq-router',
    'agents.warning.keeps_other_root_fields_not_model': 'all root fields other than provider.lorq-router and model',
    'agents.warning.keeps_other_providers': 'all other providers',
    'agents.warning.login_restored': 'Restores the ChatGPT login that was in place before the write.',
    'agents.warning.login_restored_yours_kept':
      'Restores the ChatGPT login that was in place before the write. The settings you added to auth.json since stay.',
    'agents.warning.login_in_backup':
      'auth.json changed since the write: only the API key is removed. The ChatGPT login that was in place before is kept in {backup}.',
    'agents.warning.pair_in_backup':
      'A setting that goes with the API key or its address changed since the write: yours stays as you set it, and ours beside it is removed rather than given back, since the two are read together. The value it had before is kept in {backup}.',
    'agents.warning.jsonc_restored':
      'Puts back opencode.jsonc exactly as it was before the first write, comments included.',
    'agents.warning.migration_undone': 'Removes the opencode.json that the write made from opencode.jsonc.',
    'agents.warning.migration_undone_no_backup':
      'Removes the opencode.json that the write made from opencode.jsonc; no backup of it is kept, since opencode.jsonc comes back as it was.',
    'agents.warning.migration_values_kept':
      'opencode.json changed since the write: it stays, with the values from opencode.jsonc given back. opencode.jsonc as it was is kept in {backup}.',
    'agents.warning.ours_alone_no_backup':
      'No backup is kept: our write created this file and it holds only what we wrote, so it is deleted without leaving a copy.',
    'agents.warning.backups_ours_alone':
      'These backups that earlier writes took of this file hold only what our writes wrote, nothing of yours, and are deleted too: {backups}.',
    'agents.warning.earlier_backups_kept':
      'The backups that earlier writes took of this file ({backup}) stay in place; some may hold earlier values or keys.',
    'agents.warning.key_may_stay':
      'A setting kept as yours may still hold the API key we wrote, so the file stays owner-only (0600).',
    'agents.warning.origin_unreadable':
      'The values {members} had before our write, if any, cannot be given back: no backup {backup} holds the file as it was then (it was deleted or changed). Cleanup takes out what we wrote there and puts nothing back.',
    'agents.warning.member_repeated':
      '{path} holds a setting we wrote more than once, and not every copy is as our last write left it. Keep the one you want, then clean up again.',
    'agents.warning.file_too_large':
      '{path} is larger than 16777216 bytes (16 MiB), the most this application reads. It was left as it is; make it smaller, then try again.',
    'agents.warning.file_too_deep':
      '{path} nests deeper than this application reads (127 levels of objects and lists in JSON, 128 of keys, arrays and tables in TOML). It was left as it is; flatten it, then try again.',
  },
};
