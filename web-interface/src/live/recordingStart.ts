// When the running recording began, noted in the window's session storage:
// a page loaded again while the recording runs (its web process died) counts
// from the recording's own start and writes that start in its row, instead
// of the moment it was loaded.
import { parts, type Store } from "../store";
import type { KeyValueStore } from "../storage";

const kKey = "recordingStart";

interface Noted {
  outputId: string;
  at: number;
}

function noted(storage: KeyValueStore): Noted | null {
  try {
    const value = JSON.parse(storage.getItem(kKey) ?? "null") as Partial<Noted> | null;
    return typeof value?.outputId === "string" && typeof value.at === "number" && Number.isFinite(value.at)
      ? { outputId: value.outputId, at: value.at }
      : null;
  } catch {
    return null;
  }
}

// Keeps the note in step with the store; the answer puts the note found at
// start back once the recorder's state is known.
export function keepRecordingStart(store: Store, storage: KeyValueStore): () => void {
  const before = noted(storage);
  let written: string | null = null;
  store.subscribe(() => {
    const { fileOutputId, fileStartedAt } = store.getState().recorder;
    const next = JSON.stringify(
      fileOutputId !== null && fileStartedAt !== null ? { outputId: fileOutputId, at: fileStartedAt } : null,
    );
    if (next === written) return;
    written = next;
    storage.setItem(kKey, next);
  });
  return () => {
    if (before) store.dispatch(parts.recorder.actions.startRestored(before));
  };
}
