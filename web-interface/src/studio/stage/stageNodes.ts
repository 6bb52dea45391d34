// Which nodes carry a frame on the stage: the shown nodes of the active
// scene (and of a layout source in it) that have graphics and a rectangle,
// other than banners, comments and layouts, highest sort order first.
import { createSelector } from "@reduxjs/toolkit";
import { sameJsonResult, selectActiveSceneId, selectActiveSourceNodes, selectGraph } from "../../store/studioView";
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

// The layout sources placed directly in the scene.
function layoutsIn(graph: { nodes: unknown; sources: unknown } | undefined, sceneId: string) {
  const nodes = Object.values((graph?.nodes ?? {}) as Record<string, GraphNode>);
  const sources = (graph?.sources ?? {}) as Record<string, { type?: string }>;
  return new Set(nodes.filter((n) => n.parentSourceId === sceneId && n.sourceId && sources[n.sourceId]?.type === "layout").map((n) => n.sourceId as string));
}

export function stageEntries(activeSourceNodes: readonly EventNode[], graph: { nodes: unknown; sources: unknown } | undefined, sceneId: string | undefined): StageEntry[] {
  if (!sceneId) return [];
  const parents = layoutsIn(graph, sceneId).add(sceneId);
  const entries: (StageEntry & { sortOrder: number })[] = [];
  for (const { node, source, rect } of activeSourceNodes) {
    const graphics = node.graphics as Graphics | null | undefined;
    if (node.active !== true || !graphics || !rect || kNoFrame.has(source.type)) continue;
    if (!parents.has(String(node.parentSourceId))) continue;
    const [x, y, rotation, scaleX, scaleY] = [graphics.x, graphics.y, graphics.rotation, graphics.scaleX, graphics.scaleY].map(num);
    if (x === null || y === null || rotation === null || scaleX === null || scaleY === null) continue;
    const name = (typeof node.name === "string" && node.name) || (typeof source.name === "string" && source.name) || source.id;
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
  [selectActiveSourceNodes, selectGraph, selectActiveSceneId],
  (active, graph, sceneId) => stageEntries(active as unknown as EventNode[], graph, sceneId),
  sameJsonResult,
);
