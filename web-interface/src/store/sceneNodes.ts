// What the sources panel lists: the active scene's nodes, highest sort order
// first, without banners and comments, each with the name it shows.

interface GraphNode {
  id: string;
  name?: string | null;
  sortOrder?: number;
  active?: boolean;
  sourceId?: string;
  parentSourceId?: string | null;
  graphics?: unknown;
}
interface GraphSource {
  id: string;
  type?: string;
  name?: string;
}
export interface SceneNode {
  nodeId: string;
  sourceId: string;
  type: string;
  name: string;
  sortOrder: number;
  active: boolean;
  // False for a node without graphics: it has no place on the canvas.
  hasGraphics: boolean;
}

const kHidden = new Set(["banner", "comment"]);

// `sceneChildren` are the nodes placed directly in the scene.
export function sceneNodes(sceneChildren: readonly GraphNode[], graphSources: unknown): SceneNode[] {
  const sources = (graphSources ?? {}) as Record<string, GraphSource>;
  const listed: SceneNode[] = [];
  for (const node of sceneChildren) {
    if (!node.sourceId) continue;
    const source = sources[node.sourceId];
    if (!source || kHidden.has(source.type ?? "")) continue;
    listed.push({
      nodeId: node.id,
      sourceId: source.id,
      type: source.type ?? "",
      name: node.name || source.name || source.id,
      sortOrder: node.sortOrder ?? 0,
      active: node.active !== false,
      hasGraphics: Boolean(node.graphics),
    });
  }
  return listed.sort((a, b) => b.sortOrder - a.sortOrder);
}
