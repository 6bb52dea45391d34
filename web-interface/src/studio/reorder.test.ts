import { describe, expect, it } from "vitest";
import { createInvoker } from "../ipc/invoker";
import type { Transport } from "../ipc/transport";
import {
  ascendingPlace,
  bannerList,
  kHighestSortOrder,
  nodeList,
  place,
  reorder,
  sceneList,
  type Ordered,
  type ReorderableList,
} from "./reorder";

const list = (...orders: number[]): Ordered[] =>
  orders.map((sortOrder, i) => ({ id: String.fromCharCode(97 + i), sortOrder }));

describe("the place a moved item takes", () => {
  it.each([
    [
      "between two neighbours: the integer part of their mean",
      list(10, 20, 31, 40),
      3,
      1,
      { kind: "order", sortOrder: 15 },
    ],
    ["between neighbours whose sum is odd: rounded down", list(10, 13, 50), 2, 1, { kind: "order", sortOrder: 11 }],
    ["one place down: between the next two", list(100, 200, 300), 0, 1, { kind: "order", sortOrder: 250 }],
    [
      "to the end: halfway to the highest order",
      list(10, 20, 100),
      0,
      2,
      { kind: "order", sortOrder: Math.floor((100 + kHighestSortOrder) / 2) },
    ],
    ["to the start: halfway from 2", list(10, 20, 30), 2, 0, { kind: "order", sortOrder: 6 }],
    ["neighbours 10 and 11 leave no room", list(10, 11, 50), 2, 1, { kind: "rebalance" }],
    ["after 4,294,967,294 there is no room", list(5, 4_294_967_294), 0, 1, { kind: "rebalance" }],
    [
      "after 4,294,967,293 the order is 4,294,967,294",
      list(5, 4_294_967_293),
      0,
      1,
      { kind: "order", sortOrder: 4_294_967_294 },
    ],
    ["before 2 there is no room", list(2, 7), 1, 0, { kind: "rebalance" }],
    ["before 3 the order is 2", list(3, 7), 1, 0, { kind: "order", sortOrder: 2 }],
    ["an order of 0 before is no neighbour", list(0, 5, 9), 2, 1, { kind: "order", sortOrder: 3 }],
    ["an order of 0 after is no neighbour: the order stays", list(0, 5), 1, 0, { kind: "stays" }],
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
    const { reorderable, calls } = fixture([
      { id: "c", sortOrder: 30 },
      { id: "a", sortOrder: 10 },
      { id: "b", sortOrder: 20 },
    ]);
    expect(await reorder(reorderable, "c", 0)).toBe(6);
    expect(calls).toEqual(["send c 6"]);
  });

  it("rebalances once, warns, and places the item again between the same places", async () => {
    // The core answers in an order of its own; the places follow the orders.
    const { reorderable, calls, warnings, log } = fixture(list(10, 11, 50), [
      { id: "c", sortOrder: 3000 },
      { id: "a", sortOrder: 1000 },
      { id: "b", sortOrder: 2000 },
    ]);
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

// The real invoker over a core that answers each command from a table
// (null when it has no entry), recording the calls: an answer read without
// a form reaches the caller as nothing, as it does in the program.
function invoker(answers: Record<string, unknown>) {
  const calls: [string, object][] = [];
  const transport: Transport = {
    label: "main",
    invoke: async (command, args) => {
      if (command === "is_app_state_ready") return true;
      calls.push([command, args as object]);
      return command in answers ? answers[command] : null;
    },
    listen: async () => async () => {},
    emit: async () => {},
    emitTo: async () => {},
  };
  const quiet = { warn: () => {}, error: () => {}, info: () => {} };
  return { invoke: createInvoker(transport, quiet).invoke, calls };
}

const studioState = (nodes: Record<string, object>) => ({
  type: "studioState",
  studio: {
    banners: {},
    clients: {},
    graph: { nodes, sources: {} },
    settings: {
      activeSceneId: "scene",
      displayNames: false,
      displayNameHeadlines: false,
      theme: {},
      layouts: [],
      sceneTransition: {},
    },
  },
  activeSourceNodes: [],
});

describe("the lists' commands", () => {
  const crowded = [
    { id: "n1", sortOrder: 10 },
    { id: "n2", sortOrder: 11 },
    { id: "n3", sortOrder: 50 },
  ];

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
      rebalance_node_sort_order: [1, 2, 3].map((i) => ({
        node: { id: `n${i}`, sortOrder: i * 1000 },
        source: { id: "s", type: "text" },
      })),
    });
    expect(await reorder(nodeList(invoke, "scene", "studio1", crowded), "n3", 1, { warn: () => {} })).toBe(1500);
    expect(calls.map(([command]) => command)).toEqual(["rebalance_node_sort_order", "set_node_sort_order"]);
  });

  it.each([
    ["scene", sceneList, "rebalance_scene_sort_order", "set_scene_sort_order"],
    ["banner", bannerList, "rebalance_banner_sort_order", "set_banner_sort_order"],
  ] as const)("reads the map of items that the %s rebalance answers", async (_list, listOf, rebalance, send) => {
    const respaced = {
      s1: { type: "scene", id: "s1", name: "A", sortOrder: 4000 },
      s2: { type: "scene", id: "s2", name: "B", sortOrder: 8000 },
    };
    const { invoke, calls } = invoker({ [rebalance]: respaced });
    const expected = Math.floor((8000 + kHighestSortOrder) / 2);
    expect(
      await reorder(
        listOf(invoke, [
          { id: "s1", sortOrder: 5 },
          { id: "s2", sortOrder: 4_294_967_294 },
        ]),
        "s1",
        1,
        { warn: () => {} },
      ),
    ).toBe(expected);
    expect(calls).toEqual([
      [rebalance, {}],
      [send, { id: "s1", sortOrder: expected }],
    ]);
  });

  it.each([
    [
      "an order that is no whole number",
      { s1: { id: "s1", sortOrder: 1000.5 }, s2: { id: "s2", sortOrder: 2000 }, s3: { id: "s3", sortOrder: 3000 } },
    ],
    [
      "a list in place of the map",
      [
        { id: "s1", sortOrder: 1000 },
        { id: "s2", sortOrder: 2000 },
        { id: "s3", sortOrder: 3000 },
      ],
    ],
    ["nothing", null],
  ])("sends nothing when the scene rebalance answers %s", async (_case, answer) => {
    const { invoke, calls } = invoker({ rebalance_scene_sort_order: answer });
    expect(
      await reorder(
        sceneList(invoke, [
          { id: "s1", sortOrder: 10 },
          { id: "s2", sortOrder: 11 },
          { id: "s3", sortOrder: 50 },
        ]),
        "s3",
        1,
        { warn: () => {} },
      ),
    ).toBeNull();
    expect(calls.map(([command]) => command)).toEqual(["rebalance_scene_sort_order"]);
  });
});
