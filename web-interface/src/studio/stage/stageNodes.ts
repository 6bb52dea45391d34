// Which nodes carry a frame on the stage: the shown nodes of the active
// scene (and of a layout source in it) that have graphics and a rectangle,
// other than banners, comments and layouts, highest sort order first.
import { createSelector } from "@reduxjs/toolkit";
import {
  sameJsonResult,
  selectActiveSceneChildren,
  selectActiveSceneId,
  selectActiveSourceNodes,
  selectGraph,
} from "../../store/studioView";
import type { NodeRect, Transform } from "./geometry";

export interface StageEntry {
  nodeId: string;
  sourceId: string;
  sourceType: string;
  name: string;
  transform: Transform;
  lockAspectRatio: boolean;
  rect: NodeRect;
}

interface EventNode {
  node: { id: string; [key: string]: unknown };
  source: { id: string; type: string; [key: string]: unknown };
  rect?: NodeRect | null;
}
interface GraphNode {
  id: string;
  sourceId?: string;
  parentSourceId?: string | null;
}
interface Graphics {
  x?: unknown;
  y?: unknown;
  rotation?: unknown;
  scaleX?: unknown;
  scaleY?: unknown;
  lockAspectRatio?: unknown;
}

const kNoFrame = new Set(["banner", "comment", "layout"]);
const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

// The layout sources among the nodes placed directly in a scene, in the graph's order.
export function layoutsAmong(
  sceneChildren: readonly GraphNode[],
  graphSources: unknown,
): { sourceId: string; name?: string }[] {
  const sources = (graphSources ?? {}) as Record<string, { type?: string; name?: string } | undefined>;
  const layouts: { sourceId: string; name?: string }[] = [];
  for (const node of sceneChildren) {
    const source = node.sourceId ? sources[node.sourceId] : undefined;
    if (source?.type === "layout") layouts.push({ sourceId: node.sourceId as string, name: source.name });
  }
  return layouts;
}

// `sceneChildren` are the nodes placed directly in the scene `sceneId`.
export function stageEntries(
  activeSourceNodes: readonly EventNode[],
  sceneChildren: readonly GraphNode[],
  graphSources: unknown,
  sceneId: string | undefined,
): StageEntry[] {
  if (!sceneId) return [];
  const parents = new Set([sceneId, ...layoutsAmong(sceneChildren, graphSources).map((layout) => layout.sourceId)]);
  const entries: (StageEntry & { sortOrder: number })[] = [];
  for (const { node, source, rect } of activeSourceNodes) {
    const graphics = node.graphics as Graphics | null | undefined;
    if (node.active !== true || !graphics || !rect || kNoFrame.has(source.type)) continue;
    if (!parents.has(String(node.parentSourceId))) continue;
    const [x, y, rotation, scaleX, scaleY] = [
      graphics.x,
      graphics.y,
      graphics.rotation,
      graphics.scaleX,
      graphics.scaleY,
    ].map(num);
    if (x === null || y === null || rotation === null || scaleX === null || scaleY === null) continue;
    const name =
      (typeof node.name === "string" && node.name) || (typeof source.name === "string" && source.name) || source.id;
    entries.push({
      nodeId: node.id,
      sourceId: source.id,
      sourceType: source.type,
      name,
      transform: { x, y, rotation, scaleX, scaleY },
      lockAspectRatio: graphics.lockAspectRatio === true,
      rect,
      sortOrder: num(node.sortOrder) ?? 0,
    });
  }
  return entries.sort((a, b) => b.sortOrder - a.sortOrder).map(({ sortOrder: _order, ...entry }) => entry);
}

// The stage's frames from the store: the same list while an event leaves
// every frame as it was, so the stage renders only when one changed.
export const selectStageEntries = createSelector(
  [selectActiveSourceNodes, selectActiveSceneChildren, (s) => selectGraph(s)?.sources, selectActiveSceneId],
  (active, children, sources, sceneId) => stageEntries(active as unknown as EventNode[], children, sources, sceneId),
  sameJsonResult,
);
