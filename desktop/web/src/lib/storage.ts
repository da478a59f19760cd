// Local storage may be missing, blocked or full; every access is allowed to
// fail and the caller then keeps its default.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // The choice then lasts for this run only.
  }
}
