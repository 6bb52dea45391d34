// Who can take a guest slot on the stage, and whether a swap or an unassign
// has to ask in which scenes it applies.

interface GraphSource {
  id: string;
  type?: string;
  name?: string;
  clientId?: string;
  isExtra?: boolean | null;
  dynamic?: boolean;
}
interface GraphNode {
  sourceId?: string;
  parentSourceId?: string | null;
}
export interface Graph {
  nodes: unknown;
  sources: unknown;
}

const sourcesOf = (graph: Graph) => (graph.sources ?? {}) as Record<string, GraphSource>;
const nodesOf = (graph: Graph) => Object.values((graph.nodes ?? {}) as Record<string, GraphNode>);

// Camera and placeholder nodes of a scene that is not dynamic carry the menu
// (`sceneDynamic` is undefined for a scene that cannot be found).
export function hasGuestMenu(sceneDynamic: boolean | undefined, sourceType: string) {
  return sceneDynamic === false && (sourceType === "devices" || sourceType === "placeholder");
}

// The other participants' cameras (not their extra ones), but the slot's own.
export function guestChoices(graph: Graph, ownClientId: string | null, slotSourceId: string): GraphSource[] {
  return Object.values(sourcesOf(graph))
    .filter(
      (s) =>
        s.type === "devices" &&
        s.id !== slotSourceId &&
        s.isExtra !== true &&
        typeof s.clientId === "string" &&
        s.clientId !== ownClientId,
    )
    .sort((a, b) => (a.name ?? "").localeCompare(b.name ?? ""));
}

export const isShownIn = (graph: Graph, sceneId: string, sourceId: string) =>
  nodesOf(graph).some((n) => n.parentSourceId === sceneId && n.sourceId === sourceId);

// The scenes that are not dynamic and show the source.
export function staticScenesShowing(graph: Graph, sourceId: string): number {
  const sources = sourcesOf(graph);
  const scenes = new Set(
    nodesOf(graph)
      .filter(
        (n) =>
          n.sourceId === sourceId &&
          n.parentSourceId &&
          sources[n.parentSourceId]?.type === "scene" &&
          sources[n.parentSourceId]?.dynamic === false,
      )
      .map((n) => n.parentSourceId),
  );
  return scenes.size;
}
