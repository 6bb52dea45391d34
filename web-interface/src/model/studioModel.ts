// Typed views of the studio as the last "studio_event" gave it: what the
// scenes, banners, mixer, guests and inspector panels list. The studio's
// JSON is read defensively: a member of the wrong type counts as absent.

// Colours are channels from 0 to 1: red, green, blue (borders and themes),
// and alpha after them for shapes and texts.
export type Rgb = [number, number, number];
export type Rgba = [number, number, number, number];

export interface GraphNode {
  id: string;
  name?: string | null;
  active?: boolean;
  sortOrder?: number;
  sourceId?: string;
  parentSourceId?: string | null;
  graphics?: NodeGraphics | null;
}
export interface Border {
  width: number;
  color: Rgb;
}
export interface CornerRadius {
  topLeft: number;
  topRight: number;
  bottomRight: number;
  bottomLeft: number;
}
export interface BlurEffect {
  type: "blur";
  radius: number;
  active?: boolean;
}
export interface NodeGraphics {
  x: number;
  y: number;
  rotation: number;
  scaleX: number;
  scaleY: number;
  lockAspectRatio?: boolean;
  border?: Border | null;
  alpha?: number;
  cornerRadius?: CornerRadius | null;
  crop?: { type: string; [key: string]: unknown } | null;
  effects?: BlurEffect[] | null;
}
export interface AudioData {
  deviceName?: string;
  volume?: number;
  mute?: boolean;
  mutedByClientId?: string | null;
  echoCancellation?: boolean;
  noiseSuppression?: boolean;
  autoGainControl?: boolean;
  channels?: number;
  sampleRate?: number;
}
export interface VideoData {
  deviceName?: string;
  width?: number;
  height?: number;
  framerate?: number;
  mute?: boolean;
  mutedByClientId?: string | null;
}
export interface GraphSource {
  id: string;
  type: string;
  name?: string;
  clientId?: string | null;
  width?: number;
  height?: number;
  sortOrder?: number;
  dynamic?: boolean;
  audio?: AudioData | null;
  video?: VideoData | null;
  [key: string]: unknown;
}
export interface Rect {
  topLeft: { x: number; y: number };
  topRight: { x: number; y: number };
  bottomLeft: { x: number; y: number };
  bottomRight: { x: number; y: number };
  width: number;
  height: number;
  rotation: number;
}
export interface ActiveSourceNode {
  node: GraphNode;
  source: GraphSource;
  rect?: Rect | null;
}
export interface Banner {
  id: string;
  content: string;
  bannerType: "banner" | "ticker";
  sortOrder: number;
}
export interface Client {
  id: string;
  displayName?: string | null;
  displayNameHeadline?: string | null;
  avatarUrl?: string | null;
  role?: string;
}
export interface Graph {
  nodes: unknown;
  sources: unknown;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const values = <T>(map: unknown): T[] => (isObject(map) ? (Object.values(map) as T[]) : []);
const orderOf = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export const sourcesOf = (graph: Graph | undefined | null) =>
  values<GraphSource>(graph?.sources).filter((s) => isObject(s) && typeof s.id === "string");
export const nodesOf = (graph: Graph | undefined | null) =>
  values<GraphNode>(graph?.nodes).filter((n) => isObject(n) && typeof n.id === "string");

export function sourceById(graph: Graph | undefined | null, id: string | null | undefined): GraphSource | null {
  if (!id || !isObject(graph?.sources)) return null;
  const source = (graph.sources as Record<string, unknown>)[id];
  return isObject(source) ? (source as GraphSource) : null;
}
export function nodeById(graph: Graph | undefined | null, id: string | null | undefined): GraphNode | null {
  if (!id || !isObject(graph?.nodes)) return null;
  const node = (graph.nodes as Record<string, unknown>)[id];
  return isObject(node) ? (node as unknown as GraphNode) : null;
}

export interface SceneItem {
  id: string;
  name: string;
  dynamic: boolean;
  sortOrder: number;
}

// The scenes in ascending sort order. A large studio holds many more
// sources than scenes: one pass over them, keeping only the scenes.
export function scenesOf(graph: Graph | undefined | null): SceneItem[] {
  const scenes: SceneItem[] = [];
  for (const s of values<GraphSource>(graph?.sources)) {
    if (!isObject(s) || s.type !== "scene" || typeof s.id !== "string") continue;
    scenes.push({
      id: s.id,
      name: typeof s.name === "string" && s.name ? s.name : s.id,
      dynamic: s.dynamic === true,
      sortOrder: orderOf(s.sortOrder),
    });
  }
  return scenes.sort((a, b) => a.sortOrder - b.sortOrder);
}

// The nodes placed directly in a source, in the graph's order: the scene's
// own lists (sources panel, stage, layout, banners on air) share one walk.
export function childNodes(graph: Graph | undefined | null, parentId: string | null | undefined): GraphNode[] {
  const children: GraphNode[] = [];
  if (!parentId) return children;
  for (const n of values<GraphNode>(graph?.nodes)) {
    if (isObject(n) && typeof n.id === "string" && n.parentSourceId === parentId) children.push(n);
  }
  return children;
}

// The sources reachable from a source through the nodes placed in it, at any depth.
function reachable(graph: Graph | undefined | null, from: string): Set<string> {
  const children = new Map<string, string[]>();
  for (const n of nodesOf(graph)) {
    if (typeof n.parentSourceId !== "string" || typeof n.sourceId !== "string") continue;
    children.set(n.parentSourceId, [...(children.get(n.parentSourceId) ?? []), n.sourceId]);
  }
  const seen = new Set<string>();
  const pending = [from];
  while (pending.length > 0) {
    for (const child of children.get(pending.pop()!) ?? []) {
      if (seen.has(child)) continue;
      seen.add(child);
      pending.push(child);
    }
  }
  return seen;
}

// The scenes that can be nested in the active scene: not the scene itself,
// none already shown in it, and none that shows it (a scene in itself would
// never end).
export function nestableScenes(graph: Graph | undefined | null, activeSceneId: string | null | undefined) {
  if (!activeSceneId) return [];
  const shown = reachable(graph, activeSceneId);
  return scenesOf(graph).filter(
    (scene) => scene.id !== activeSceneId && !shown.has(scene.id) && !reachable(graph, scene.id).has(activeSceneId),
  );
}

// The studio's banners and tickers in ascending sort order.
export function bannersOf(banners: unknown): Banner[] {
  return values<Record<string, unknown>>(banners)
    .filter((b) => isObject(b) && typeof b.id === "string")
    .map((b) => ({
      id: b.id as string,
      content: typeof b.content === "string" ? b.content : "",
      bannerType: b.bannerType === "ticker" ? ("ticker" as const) : ("banner" as const),
      sortOrder: orderOf(b.sortOrder),
    }))
    .sort((a, b) => a.sortOrder - b.sortOrder);
}

// The banner and ticker on air in a scene: those of its nodes whose source is a banner.
export function onAir(sceneChildren: readonly GraphNode[], banners: Banner[]): Set<string> {
  const ids = new Set(banners.map((b) => b.id));
  const shown = new Set<string>();
  for (const node of sceneChildren) {
    if (node.sourceId && ids.has(node.sourceId)) shown.add(node.sourceId);
  }
  return shown;
}

export interface MixerStrip {
  sourceId: string;
  name: string;
  volume: number;
  mute: boolean;
  mutedByClientId: string | null;
  clientId: string | null;
  // The microphone a camera or microphone source captures; null for other sources.
  microphone: string | null;
}

// One strip per source with audio among the active source nodes, once per source.
export function mixerStrips(active: ActiveSourceNode[]): MixerStrip[] {
  const seen = new Set<string>();
  const strips: MixerStrip[] = [];
  for (const { node, source } of active) {
    if (!isObject(source) || !isObject(source.audio) || seen.has(source.id)) continue;
    seen.add(source.id);
    const audio = source.audio;
    strips.push({
      sourceId: source.id,
      name:
        (typeof source.name === "string" && source.name) || (typeof node?.name === "string" && node.name) || source.id,
      volume: typeof audio.volume === "number" && Number.isFinite(audio.volume) ? audio.volume : 1,
      mute: audio.mute === true,
      mutedByClientId: typeof audio.mutedByClientId === "string" ? audio.mutedByClientId : null,
      clientId: typeof source.clientId === "string" ? source.clientId : null,
      microphone: source.type === "devices" && typeof audio.deviceName === "string" ? audio.deviceName : null,
    });
  }
  return strips;
}

export interface GuestSource {
  sourceId: string;
  nodeId: string | null;
  name: string;
}
export interface Guest {
  clientId: string;
  name: string;
  headline: string;
  sources: GuestSource[];
}

// The other participants, each with the sources they own; a source's node is
// the one in the active scene when there is one.
export function guestsOf(
  clients: unknown,
  graph: Graph | undefined | null,
  ownClientId: string | null,
  activeSceneId: string | undefined,
): Guest[] {
  const nodes = nodesOf(graph);
  return values<Client>(clients)
    .filter((c) => isObject(c) && typeof c.id === "string" && c.id !== ownClientId)
    .map((client) => {
      const sources = sourcesOf(graph)
        .filter((s) => s.clientId === client.id && s.type !== "scene")
        .map((s) => {
          const placed = nodes.filter((n) => n.sourceId === s.id);
          const node = placed.find((n) => n.parentSourceId === activeSceneId) ?? placed[0] ?? null;
          return { sourceId: s.id, nodeId: node?.id ?? null, name: (typeof s.name === "string" && s.name) || s.id };
        });
      return {
        clientId: client.id,
        name: client.displayName || client.id,
        headline: client.displayNameHeadline ?? "",
        sources,
      };
    });
}

// The guests the invite dialog can put into a scene: the other participants'
// sources and the guest placeholders of other scenes, each not yet placed in it.
export function guestsOutsideScene(
  clients: unknown,
  graph: Graph | undefined | null,
  ownClientId: string | null,
  sceneId: string | null | undefined,
): { sourceId: string; name: string }[] {
  if (!sceneId) return [];
  const placed = new Set(childNodes(graph, sceneId).map((n) => n.sourceId));
  const placedSomewhere = new Set(nodesOf(graph).map((n) => n.sourceId));
  const named = new Map(
    values<Client>(clients)
      .filter(isObject)
      .map((c) => [c.id, c.displayName || c.id]),
  );
  const guests: { sourceId: string; name: string }[] = [];
  for (const s of sourcesOf(graph)) {
    if (placed.has(s.id)) continue;
    const name = typeof s.name === "string" && s.name ? s.name : s.id;
    if (s.type === "placeholder" && placedSomewhere.has(s.id)) guests.push({ sourceId: s.id, name });
    else if (s.type === "devices" && typeof s.clientId === "string" && s.clientId !== ownClientId)
      guests.push({ sourceId: s.id, name: `${named.get(s.clientId) ?? s.clientId}: ${name}` });
  }
  return guests.sort((a, b) => a.name.localeCompare(b.name));
}
