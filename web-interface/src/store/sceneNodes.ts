// What the sources panel lists: the active scene's nodes, highest sort order
// first, without banners and comments, each with the name it shows. A layout
// (a dynamic scene's) is listed as the nodes placed in it, where it stands:
// those are the cameras and media the user looks for, and the layout itself
// is chosen with the layout picker.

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
  // The scene, or the layout the node is placed in: what it is ordered,
  // duplicated and pasted among.
  parentSourceId: string;
  // False for a node without graphics: it has no place on the canvas.
  hasGraphics: boolean;
}

const kHidden = new Set(["banner", "comment"]);

// `sceneChildren` are the nodes placed directly in the scene; `childrenOf`
// answers the nodes placed in a layout.
export function sceneNodes(
  sceneChildren: readonly GraphNode[],
  graphSources: unknown,
  childrenOf: (layoutId: string) => readonly GraphNode[] = () => [],
): SceneNode[] {
  const sources = (graphSources ?? {}) as Record<string, GraphSource>;
  const listed = (nodes: readonly GraphNode[], nested: boolean): SceneNode[] => {
    const entries: SceneNode[] = [];
    for (const node of nodes) {
      if (!node.sourceId) continue;
      const source = sources[node.sourceId];
      if (!source || kHidden.has(source.type ?? "")) continue;
      const entry = {
        nodeId: node.id,
        sourceId: source.id,
        type: source.type ?? "",
        name: node.name || source.name || source.id,
        sortOrder: node.sortOrder ?? 0,
        active: node.active !== false,
        parentSourceId: node.parentSourceId ?? "",
        hasGraphics: Boolean(node.graphics),
      };
      entries.push(entry);
    }
    entries.sort((a, b) => b.sortOrder - a.sortOrder);
    if (nested) return entries;
    return entries.flatMap((entry) => (entry.type === "layout" ? listed(childrenOf(entry.sourceId), true) : [entry]));
  };
  return listed(sceneChildren, false);
}
