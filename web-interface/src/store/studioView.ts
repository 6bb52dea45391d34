// What the studio screen lists, derived from the studio once per change of
// the records it is made from. A list whose entries read the same as the
// last one is the last one itself, so the screen does not render it again
// when an event changed nothing it shows.
import { createSelector, lruMemoize } from "@reduxjs/toolkit";
import type { RootState } from ".";
import { sceneNodes, type SceneNode } from "./sceneNodes";

export interface SceneEntry {
  id: string;
  name: string;
}

interface NamedSource {
  id: string;
  type?: string;
  name?: string;
}

// Lists of flat entries, equal when every entry has the same fields.
export function sameEntries<T extends object>(a: readonly T[], b: readonly T[]) {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  return a.every((entry, i) => {
    const other = b[i] as Record<string, unknown>;
    const keys = Object.keys(entry);
    return keys.length === Object.keys(other).length && keys.every((key) => (entry as Record<string, unknown>)[key] === other[key]);
  });
}

const options = { memoize: lruMemoize, memoizeOptions: { resultEqualityCheck: sameEntries } } as const;
const graphOf = (s: RootState) => s.studio.state?.graph;

export const selectScenes = createSelector(
  [(s: RootState) => graphOf(s)?.sources],
  (sources): SceneEntry[] => {
    const scenes: SceneEntry[] = [];
    const all = (sources ?? {}) as Record<string, NamedSource>;
    for (const id in all) {
      const source = all[id];
      if (source.type === "scene") scenes.push({ id: source.id, name: source.name ?? source.id });
    }
    return scenes;
  },
  options,
);

export const selectActiveSceneNodes = createSelector(
  [graphOf, (s: RootState) => s.studio.state?.settings.activeSceneId],
  (graph, sceneId): SceneNode[] => sceneNodes(graph, sceneId),
  options,
);
