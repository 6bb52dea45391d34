// What the studio screen lists, derived from the studio once per change of
// the records it is made from. A list whose entries read the same as the
// last one is the last one itself, so the screen does not render it again
// when an event changed nothing it shows.
import { createSelector, lruMemoize } from "@reduxjs/toolkit";
import type { RootState } from ".";
import { childNodes, scenesOf, type SceneItem } from "../model/studioModel";
import { sceneNodes, type SceneNode } from "./sceneNodes";

// Lists of flat entries, equal when every entry has the same fields.
export function sameEntries<T extends object>(a: readonly T[], b: readonly T[]) {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  return a.every((entry, i) => {
    const other = b[i] as Record<string, unknown>;
    const keys = Object.keys(entry);
    return (
      keys.length === Object.keys(other).length &&
      keys.every((key) => (entry as Record<string, unknown>)[key] === other[key])
    );
  });
}

// Plain JSON values, equal when they read the same all the way down.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (
    typeof a !== "object" ||
    typeof b !== "object" ||
    a === null ||
    b === null ||
    Array.isArray(a) !== Array.isArray(b)
  )
    return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every(
    (key) =>
      Object.hasOwn(b, key) && sameJson((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]),
  );
}

// Selector options: a result that reads the same as the last one is the last one.
export const sameEntriesResult = { memoize: lruMemoize, memoizeOptions: { resultEqualityCheck: sameEntries } } as const;
export const sameJsonResult = { memoize: lruMemoize, memoizeOptions: { resultEqualityCheck: sameJson } } as const;
const options = sameEntriesResult;

export const selectGraph = (s: RootState) => s.studio.state?.graph;
const graphOf = selectGraph;
export const selectActiveSceneId = (s: RootState) => s.studio.state?.settings.activeSceneId;
export const selectActiveSourceNodes = (s: RootState) => s.studio.activeSourceNodes;

export const selectScenes = createSelector(
  [(s: RootState) => graphOf(s)?.sources],
  (sources): SceneItem[] => scenesOf({ nodes: undefined, sources }),
  options,
);

// Whether the active scene is dynamic; undefined when it cannot be found.
export const selectActiveSceneDynamic = (s: RootState) => {
  const id = selectActiveSceneId(s);
  const scene =
    id === undefined ? undefined : ((graphOf(s)?.sources ?? {}) as Record<string, { dynamic?: unknown }>)[id];
  return typeof scene?.dynamic === "boolean" ? scene.dynamic : undefined;
};

// The copied node while it still exists, else null.
export const selectCopiedNodeId = (s: RootState) => {
  const copied = s.studio.copiedNodeId;
  return copied !== null && Object.hasOwn((graphOf(s)?.nodes ?? {}) as object, copied) ? copied : null;
};

// The selected node while the active scene shows it (its own nodes, and
// those of the layouts in it), else null: the inspector edits nothing else.
export const selectInspectedNodeId = (s: RootState) => {
  const selected = s.studio.selectedNodeId;
  if (selected === null) return null;
  return s.studio.activeSourceNodes.some((a) => a.node.id === selected) ? selected : null;
};

// The nodes placed directly in the active scene: of all the studio's nodes,
// walked once per event for every list of the scene made from them.
export const selectActiveSceneChildren = createSelector([graphOf, selectActiveSceneId], childNodes);

export const selectActiveSceneNodes = createSelector(
  [selectActiveSceneChildren, graphOf],
  (children, graph): SceneNode[] => sceneNodes(children, graph?.sources, (layoutId) => childNodes(graph, layoutId)),
  options,
);
