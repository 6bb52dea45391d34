import { describe, expect, it } from "vitest";
import type { StudioEvent } from "../ipc/schemas";
import { createStore, parts } from ".";
import { sameEntries, sameJson, selectActiveSceneNodes, selectInspectedNodeId, selectScenes } from "./studioView";

type Records = Record<string, Record<string, unknown>>;

// A studio event with two scenes, a camera and a text in the first.
function event(edit: (sources: Records, nodes: Records) => void = () => {}, activeSceneId = "main"): StudioEvent {
  const sources: Records = {
    main: { id: "main", type: "scene", name: "Main", key: "k1" },
    other: { id: "other", type: "scene", name: "Other", key: "k2" },
    cam: { id: "cam", type: "devices", name: "Camera", key: "k3" },
    txt: { id: "txt", type: "text", name: "Title", text: "Hello", key: "k4" },
  };
  const nodes: Records = {
    n1: { id: "n1", sourceId: "cam", parentSourceId: "main", sortOrder: 1, x: 0 },
    n2: { id: "n2", sourceId: "txt", parentSourceId: "main", sortOrder: 2, x: 0 },
  };
  edit(sources, nodes);
  return {
    type: "studioState",
    studio: {
      banners: {},
      clients: {},
      graph: { nodes, sources },
      settings: {
        activeSceneId,
        displayNames: true,
        displayNameHeadlines: false,
        theme: {},
        layouts: [],
        sceneTransition: { type: "cut" },
      },
    },
    activeSourceNodes: [],
  };
}

describe("what the studio screen lists", () => {
  const after = (...events: StudioEvent[]) => {
    const store = createStore();
    return events.map((e) => {
      store.dispatch(parts.studio.actions.event(e));
      return { scenes: selectScenes(store.getState()), nodes: selectActiveSceneNodes(store.getState()) };
    });
  };

  it("lists the scenes and the active scene's nodes, highest sort order first", () => {
    const [shown] = after(event());
    expect(shown.scenes.map((scene) => scene.name)).toEqual(["Main", "Other"]);
    expect(shown.nodes.map((n) => n.name)).toEqual(["Title", "Camera"]);
  });

  // The same list object lets the screen skip rendering it; a new one makes
  // it render what changed.
  it.each([
    ["a node moved", (_s: Records, n: Records) => void (n.n1.x = 100), true, true],
    ["a text's words changed", (s: Records) => void (s.txt.text = "Bye"), true, true],
    ["a scene renamed", (s: Records) => void (s.other.name = "Renamed"), false, true],
    ["a source renamed", (s: Records) => void (s.cam.name = "Webcam"), true, false],
    ["two nodes swapped places", (_s: Records, n: Records) => void (n.n1.sortOrder = 3), true, false],
    ["a scene added", (s: Records) => void (s.third = { id: "third", type: "scene", name: "Third" }), false, true],
  ])("after %s: same scenes %s, same nodes %s", (_case, edit, sameScenes, sameNodes) => {
    const [first, second] = after(event(), event(edit));
    expect(second.scenes === first.scenes).toBe(sameScenes);
    expect(second.nodes === first.nodes).toBe(sameNodes);
  });

  it("follows a change of the active scene", () => {
    const [, second] = after(event(), event(undefined, "other"));
    expect(second.nodes).toEqual([]);
  });
});

describe("the node the inspector shows", () => {
  // The event with the active scene's nodes as the program lists them.
  const showing = (sceneId: string, nodeIds: string[]): StudioEvent => ({
    ...event(undefined, sceneId),
    activeSourceNodes: nodeIds.map((id) => ({ node: { id }, source: { id: `source-of-${id}`, type: "text" } })),
  });
  // The inspected node after each step: an event, or a node the user selects.
  const inspected = (...steps: (StudioEvent | string | null)[]) => {
    const store = createStore();
    return steps.map((step) => {
      if (step === null || typeof step === "string") store.dispatch(parts.studio.actions.nodeSelected(step));
      else store.dispatch(parts.studio.actions.event(step));
      return selectInspectedNodeId(store.getState());
    });
  };

  it.each([
    [
      "a node of the active scene, through later events",
      [showing("main", ["n1", "n2"]), "n2", showing("main", ["n1", "n2"])],
      "n2",
    ],
    ["nothing once another scene is chosen", [showing("main", ["n1", "n2"]), "n2", showing("other", ["n3"])], null],
    [
      "nothing when coming back to the scene",
      [showing("main", ["n2"]), "n2", showing("other", []), showing("main", ["n2"])],
      null,
    ],
    ["nothing while its node is gone", [showing("main", ["n1", "n2"]), "n2", showing("main", ["n1"])], null],
    // A copy selected before the event that brings it.
    ["a node once the event brings it", [showing("main", ["n1"]), "n9", showing("main", ["n1", "n9"])], "n9"],
  ])("%s", (_case, steps, expected) => {
    expect(inspected(...(steps as (StudioEvent | string)[])).at(-1)).toBe(expected);
  });
});

describe("equal entries", () => {
  it.each([
    [[{ a: 1 }], [{ a: 1 }], true],
    [[{ a: 1 }], [{ a: 2 }], false],
    [[{ a: 1 }], [{ a: 1, b: 2 }], false],
    [[{ a: 1 }], [{ b: 1 }], false],
    [[], [], true],
    [[{ a: 1 }], [], false],
  ])("%j and %j: %s", (a, b, equal) => expect(sameEntries<object>(a, b)).toBe(equal));
});

describe("equal JSON values", () => {
  it.each([
    [{ a: [1, { b: "x" }] }, { a: [1, { b: "x" }] }, true],
    [{ a: [1, { b: "x" }] }, { a: [1, { b: "y" }] }, false],
    [{ a: { b: 1 } }, { a: { b: 1, c: 2 } }, false],
    [{ a: undefined }, { b: undefined }, false],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [null, {}, false],
    [{ a: null }, { a: null }, true],
  ])("%j and %j: %s", (a, b, equal) => expect(sameJson(a, b)).toBe(equal));
});
