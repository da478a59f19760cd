const REASON_KEYS: Readonly<Record<string, string>> = {
  syntax_invalid: 'agents.recovery.reason.syntaxInvalid',
  unsupported_structure: 'agents.recovery.reason.unsupportedStructure',
  unreadable: 'agents.recovery.reason.unreadable',
  oversized: 'agents.recovery.reason.oversized',
  non_regular: 'agents.recovery.reason.nonRegular',
  linked: 'agents.recovery.reason.linked',
  not_writable: 'agents.recovery.reason.notWritable',
  parent_unavailable: 'agents.recovery.reason.parentUnavailable',
  transaction_recovery_pending: 'agents.recovery.reason.transactionPending',
  writes_disabled: 'agents.recovery.reason.writesDisabled',
};

export function recoveryReasonKey(code: string): string {
  return Object.hasOwn(REASON_KEYS, code) ? (REASON_KEYS[code] as string) : 'agents.recovery.reason.unknown';
}
