import { readStored, writeStored } from '@/lib/storage';

export const SIDEBAR_STORAGE_KEY = 'lorq-router.sidebar.collapsed';

// Only "1" collapses; any other value, none or a storage error means expanded.
export function readSidebarCollapsed(): boolean {
  return readStored(SIDEBAR_STORAGE_KEY) === '1';
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  writeStored(SIDEBAR_STORAGE_KEY, collapsed ? '1' : '0');
}
