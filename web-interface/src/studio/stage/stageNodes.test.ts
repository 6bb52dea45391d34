import { describe, expect, it } from "vitest";
import { shownLayoutCount } from "./LayoutPicker";
import type { StudioEvent } from "../../ipc/schemas";
import { createStore, parts } from "../../store";
import { childNodes } from "../../model/studioModel";
import { selectStageEntries, stageEntries } from "./stageNodes";

const rect = {
  topLeft: { x: 0, y: 0 },
  topRight: { x: 10, y: 0 },
  bottomLeft: { x: 0, y: 10 },
  bottomRight: { x: 10, y: 10 },
  width: 10,
  height: 10,
  rotation: 0,
};
const graphics = { x: 1, y: 2, rotation: 3, scaleX: 1, scaleY: 1, lockAspectRatio: true };

// The active source nodes of scene "main", which holds a layout "grid"; one
// entry per case of what gets a frame.
const sources: Record<string, { id: string; type: string; name?: string }> = {
  main: { id: "main", type: "scene" },
  other: { id: "other", type: "scene" },
  grid: { id: "grid", type: "layout" },
  cam: { id: "cam", type: "devices", name: "Camera" },
  text: { id: "text", type: "text", name: "Hello" },
  ban: { id: "ban", type: "banner" },
  com: { id: "com", type: "comment" },
};
const entry = (
  id: string,
  sourceId: string,
  parent: string,
  sortOrder: number,
  extra: Record<string, unknown> = {},
  withRect = true,
) => ({
  node: { id, sourceId, parentSourceId: parent, sortOrder, active: true, graphics, ...extra },
  source: sources[sourceId],
  rect: withRect ? rect : undefined,
});
const activeSourceNodes = [
  entry("low", "text", "main", 1),
  entry("high", "cam", "main", 9, { name: "Me" }),
  entry("inLayout", "text", "grid", 5),
  entry("layoutItself", "grid", "main", 4),
  entry("hidden", "text", "main", 3, { active: false }),
  entry("banner", "ban", "main", 8),
  entry("comment", "com", "main", 7),
  entry("noGraphics", "text", "main", 6, { graphics: null }),
  entry("noRect", "text", "main", 2, {}, false),
  entry("elsewhere", "cam", "other", 10),
  entry("nonFinite", "text", "main", 11, { graphics: { ...graphics, x: null } }),
];
const graph = {
  sources,
  nodes: Object.fromEntries(activeSourceNodes.map(({ node }) => [node.id, node])),
};

describe("the frames on the stage", () => {
  it("frame the shown nodes of the scene and of its layout, highest sort order first", () => {
    expect(
      stageEntries(activeSourceNodes, childNodes(graph, "main"), sources, "main").map((e) => [e.nodeId, e.name]),
    ).toEqual([
      ["high", "Me"],
      ["inLayout", "Hello"],
      ["low", "Hello"],
    ]);
  });
  it("carry the node's transform and lock", () => {
    const [high] = stageEntries(activeSourceNodes, childNodes(graph, "main"), sources, "main");
    expect(high).toMatchObject({
      sourceType: "devices",
      transform: { x: 1, y: 2, rotation: 3, scaleX: 1, scaleY: 1 },
      lockAspectRatio: true,
      rect,
    });
  });
  it("are none without an active scene", () =>
    expect(stageEntries(activeSourceNodes, childNodes(graph, undefined), sources, undefined)).toEqual([]));
});

describe("the layout picker", () => {
  it.each([
    [0, 1],
    [117, 1],
    [118, 1],
    [171, 1],
    [172, 2],
    [68 + 13 * 54, 13],
  ])("shows as many 50-pixel buttons as fit in %i pixels less 68 (at least one)", (width, count) =>
    expect(shownLayoutCount(width)).toBe(count),
  );
});

describe("the frames from the store", () => {
  // The studio above as the core sends it: every record a fresh copy.
  const event = (edit: (nodes: typeof activeSourceNodes) => void = () => {}) => {
    const copy = structuredClone(activeSourceNodes);
    edit(copy);
    return {
      type: "studioState",
      studio: {
        banners: {},
        clients: {},
        graph: structuredClone(graph),
        settings: {
          activeSceneId: "main",
          displayNames: false,
          displayNameHeadlines: false,
          theme: {},
          layouts: [],
          sceneTransition: {},
        },
      },
      activeSourceNodes: copy,
    } as unknown as StudioEvent;
  };
  it.each([
    ["nothing the frames show changed", () => {}, true],
    [
      "a framed node moved",
      (nodes: typeof activeSourceNodes) => void (nodes[0].node.graphics = { ...graphics, x: 50 }),
      false,
    ],
    [
      "a framed node's rectangle turned",
      (nodes: typeof activeSourceNodes) => void (nodes[1].rect = { ...rect, rotation: 45 }),
      false,
    ],
  ])("after an event where %s, the same list: %s", (_case, edit, same) => {
    const store = createStore();
    store.dispatch(parts.studio.actions.event(event()));
    const first = selectStageEntries(store.getState());
    store.dispatch(parts.studio.actions.event(event(edit)));
    expect(selectStageEntries(store.getState()) === first).toBe(same);
  });
});
