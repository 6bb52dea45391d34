// The webview's local storage, or a memory store for the session when it is
// unusable. Holds only the chosen avatar and the interface language: no
// token or key is ever written here. The window's session storage, the same
// way, keeps what a page loaded again must not forget (when the running
// recording began).

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function createStorage(
  backing: () => KeyValueStore | undefined,
  log: Pick<Console, "error"> = console,
): KeyValueStore {
  const memory = new Map<string, string>();
  let store: KeyValueStore | undefined;
  try {
    store = backing();
    store?.getItem("");
  } catch {
    store = undefined;
  }
  return {
    getItem: (key) => {
      if (memory.has(key)) return memory.get(key)!;
      try {
        return store?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    setItem: (key, value) => {
      memory.set(key, value);
      try {
        if (!store) throw new Error("no local storage");
        store.setItem(key, value);
      } catch (error) {
        log.error("Failed to set item in local storage", error);
      }
    },
  };
}

export const storage = createStorage(() => globalThis.localStorage);
export const sessionStore = createStorage(() => globalThis.sessionStorage);
