import { describe, expect, it } from "vitest";
import type { Invoke } from "../ipc/invoker";
import { ascendingPlace, kHighestSortOrder, nodeList, place, reorder, sceneList, type Ordered, type ReorderableList } from "./reorder";

const list = (...orders: number[]): Ordered[] => orders.map((sortOrder, i) => ({ id: String.fromCharCode(97 + i), sortOrder }));

describe("the place a moved item takes", () => {
  it.each([
    ["between two neighbours: the integer part of their mean", list(10, 20, 31, 40), 3, 1, { kind: "order", sortOrder: 15 }],
    ["to the end: halfway to the highest order", list(10, 20, 100), 0, 2, { kind: "order", sortOrder: Math.floor((100 + kHighestSortOrder) / 2) }],
    ["to the start: halfway from 2", list(10, 20, 30), 2, 0, { kind: "order", sortOrder: 6 }],
    ["neighbours 10 and 11 leave no room", list(10, 11, 50), 2, 1, { kind: "rebalance" }],
    ["after 4,294,967,294 there is no room", list(5, 4_294_967_294), 0, 1, { kind: "rebalance" }],
    ["before 2 there is no room", list(2, 7), 1, 0, { kind: "rebalance" }],
    ["before 3 the order is 2", list(3, 7), 1, 0, { kind: "order", sortOrder: 2 }],
    ["an order of 0 is no neighbour", list(0, 5, 9), 2, 1, { kind: "order", sortOrder: 3 }],
    ["only neighbours of order 0: the order stays", list(0, 0, 9), 2, 1, { kind: "stays" }],
    ["alone in the list: the order stays", list(9), 0, 0, { kind: "stays" }],
  ])("%s", (_case, items, from, to, expected) => expect(place(items, from, to)).toEqual(expected));
});

// A list whose core re-spaces it as `rebalanced` says, recording each call.
function fixture(items: Ordered[], rebalanced: Ordered[] = []) {
  const calls: string[] = [];
  const warnings: unknown[] = [];
  const reorderable: ReorderableList = {
    items,
    rebalance: async () => (calls.push("rebalance"), rebalanced),
    send: async (id, order) => void calls.push(`send ${id} ${order}`),
  };
  return { reorderable, calls, warnings, log: { warn: (...items: unknown[]) => warnings.push(...items) } };
}

describe("reordering a list through the core", () => {
  it("sends the new order of the moved item, whatever order the items came in", async () => {
    const { reorderable, calls } = fixture([{ id: "c", sortOrder: 30 }, { id: "a", sortOrder: 10 }, { id: "b", sortOrder: 20 }]);
    expect(await reorder(reorderable, "c", 0)).toBe(6);
    expect(calls).toEqual(["send c 6"]);
  });

  it("rebalances once, warns, and places the item again between the same places", async () => {
    const { reorderable, calls, warnings, log } = fixture(list(10, 11, 50), list(1000, 2000, 3000));
    expect(await reorder(reorderable, "c", 1, log)).toBe(1500);
    expect(calls).toEqual(["rebalance", "send c 1500"]);
    expect(warnings).toEqual(["validateNewSortOrder.RequiresRebalancing"]);
  });

  it("changes nothing when the rebalanced list still has no room", async () => {
    const { reorderable, calls } = fixture(list(10, 11, 50), list(10, 11, 50));
    expect(await reorder(reorderable, "c", 1, { warn: () => {} })).toBeNull();
    expect(calls).toEqual(["rebalance"]);
  });

  it("changes nothing when the rebalance fails or loses the item", async () => {
    const failing = fixture(list(10, 11, 50));
    failing.reorderable.rebalance = () => Promise.reject(new Error("refused"));
    expect(await reorder(failing.reorderable, "c", 1, { warn: () => {} })).toBeNull();
    const losing = fixture(list(10, 11, 50), list(100, 200));
    expect(await reorder(losing.reorderable, "c", 1, { warn: () => {} })).toBeNull();
    expect(losing.calls).toEqual(["rebalance"]);
  });

  it.each([
    ["no move", "b", 1],
    ["an unknown item", "zz", 0],
    ["a place outside the list", "a", 3],
    ["a place that is no whole number", "a", 1.5],
  ])("sends nothing for %s", async (_case, id, to) => {
    const { reorderable, calls } = fixture(list(10, 20, 30));
    expect(await reorder(reorderable, id, to)).toBeNull();
    expect(calls).toEqual([]);
  });

  it("passes a refused send on to the caller", async () => {
    const { reorderable } = fixture(list(10, 20, 30));
    reorderable.send = () => Promise.reject(new Error("No node found"));
    await expect(reorder(reorderable, "a", 2)).rejects.toThrow("No node found");
  });

  it("counts the places of a list shown highest first from the other end", () => {
    expect([0, 1, 2, 3].map((shown) => ascendingPlace(shown, 4, true))).toEqual([3, 2, 1, 0]);
    expect(ascendingPlace(1, 4, false)).toBe(1);
  });
});

// An invoker that answers each command from a table and records the calls.
function invoker(answers: Record<string, unknown>) {
  const calls: [string, object][] = [];
  const invoke = (async (command: string, args: object = {}, options: { form?: { check(v: unknown): unknown[] } } = {}) => {
    calls.push([command, args]);
    if (!(command in answers)) return undefined;
    const answer = answers[command];
    if (options.form && options.form.check(answer).length > 0) throw new Error(`bad answer to ${command}`);
    return answer;
  }) as Invoke;
  return { invoke, calls };
}

const studioState = (nodes: Record<string, object>) => ({
  type: "studioState",
  studio: { banners: {}, clients: {}, graph: { nodes, sources: {} }, settings: { activeSceneId: "scene", displayNames: false, displayNameHeadlines: false, theme: {}, layouts: [], sceneTransition: {} } },
  activeSourceNodes: [],
});

describe("the lists' commands", () => {
  const crowded = [{ id: "n1", sortOrder: 10 }, { id: "n2", sortOrder: 11 }, { id: "n3", sortOrder: 50 }];

  it("reads a node rebalance that answers nothing from the studio state, keeping to the parent's children", async () => {
    const { invoke, calls } = invoker({
      rebalance_node_sort_order: null,
      get_studio_state: studioState({
        n1: { id: "n1", sortOrder: 100, parentSourceId: "scene" },
        n2: { id: "n2", sortOrder: 200, parentSourceId: "scene" },
        n3: { id: "n3", sortOrder: 300, parentSourceId: "scene" },
        other: { id: "other", sortOrder: 150, parentSourceId: "elsewhere" },
      }),
    });
    expect(await reorder(nodeList(invoke, "scene", "studio1", crowded), "n3", 1, { warn: () => {} })).toBe(150);
    expect(calls).toEqual([
      ["rebalance_node_sort_order", { parentSourceId: "scene" }],
      ["get_studio_state", { id: "studio1" }],
      ["set_node_sort_order", { id: "n3", sortOrder: 150 }],
    ]);
  });

  it("uses the active source nodes when the node rebalance answers them", async () => {
    const { invoke, calls } = invoker({
      rebalance_node_sort_order: [1, 2, 3].map((i) => ({ node: { id: `n${i}`, sortOrder: i * 1000 }, source: { id: "s", type: "text" } })),
    });
    expect(await reorder(nodeList(invoke, "scene", "studio1", crowded), "n3", 1, { warn: () => {} })).toBe(1500);
    expect(calls.map(([command]) => command)).toEqual(["rebalance_node_sort_order", "set_node_sort_order"]);
  });

  it("reads the scene map that the scene rebalance answers", async () => {
    const scenes = { s1: { type: "scene", id: "s1", sortOrder: 4000 }, s2: { type: "scene", id: "s2", sortOrder: 8000 } };
    const { invoke, calls } = invoker({ rebalance_scene_sort_order: scenes });
    expect(await reorder(sceneList(invoke, [{ id: "s1", sortOrder: 5 }, { id: "s2", sortOrder: 4_294_967_294 }]), "s1", 1, { warn: () => {} })).toBe(Math.floor((8000 + kHighestSortOrder) / 2));
    expect(calls[0]).toEqual(["rebalance_scene_sort_order", {}]);
    expect(calls.at(-1)).toEqual(["set_scene_sort_order", { id: "s1", sortOrder: Math.floor((8000 + kHighestSortOrder) / 2) }]);
  });
});
