import { describe, expect, it, vi } from "vitest";
import { kMaxSortOrder, orderBetween, placeMoved, rebalancedMap, reorder, type Ordered } from "./sortOrder";

const list = (...orders: number[]): Ordered[] => orders.map((sortOrder, i) => ({ id: `i${i}`, sortOrder }));

describe("the order between two neighbours", () => {
  it.each([
    ["both neighbours", 10, 20, 15],
    ["an odd sum rounds down", 10, 13, 11],
    ["only one before", 4_294_967_293, undefined, 4_294_967_294],
    ["only one after", undefined, 10, 6],
    ["0 counts as no neighbour before", 0, 10, 6],
    ["0 counts as no neighbour after", 100, 0, Math.floor((100 + kMaxSortOrder) / 2)],
    ["no neighbour at all", undefined, undefined, null],
    ["both 0", 0, 0, null],
  ])("%s", (_name, before, after, expected) => expect(orderBetween(before, after)).toBe(expected));
});

describe("placing a moved item", () => {
  it.each([
    ["to the front", list(100, 200, 300), 2, 0, { kind: "order", id: "i2", sortOrder: 51 }],
    ["to the end", list(100, 200, 300), 0, 2, { kind: "order", id: "i0", sortOrder: Math.floor((300 + kMaxSortOrder) / 2) }],
    ["one place down", list(100, 200, 300), 0, 1, { kind: "order", id: "i0", sortOrder: 250 }],
    ["between 10 and 11", list(10, 11, 50), 2, 1, { kind: "noRoom" }],
    ["after a last order of 4,294,967,294", list(10, 4_294_967_294), 0, 1, { kind: "noRoom" }],
    ["to its own place", list(100, 200), 1, 1, { kind: "unchanged" }],
    ["alone", list(100), 0, 0, { kind: "unchanged" }],
    ["out of the list", list(100, 200), 0, 5, { kind: "unchanged" }],
    ["to the front of orders starting at 2", list(2, 6, 10), 1, 0, { kind: "noRoom" }],
  ])("%s", (_name, items, from, to, expected) => expect(placeMoved(items, from, to)).toEqual(expected));
});

describe("a reorder with the core", () => {
  it("sends one changed order and never rebalances when there is room", async () => {
    const send = vi.fn(async () => undefined);
    const rebalance = vi.fn(async () => []);
    expect(await reorder(list(100, 200, 300), 2, 0, { send, rebalance })).toEqual({ id: "i2", sortOrder: 51 });
    expect(send).toHaveBeenCalledExactlyOnceWith("i2", 51);
    expect(rebalance).not.toHaveBeenCalled();
  });

  it("rebalances once when the neighbours leave no room, then places the item again", async () => {
    const send = vi.fn(async () => undefined);
    const warn = vi.fn();
    // The core answers in its own order; the interface sorts it ascending.
    const rebalance = vi.fn(async () => [{ id: "i2", sortOrder: 3000 }, { id: "i0", sortOrder: 1000 }, { id: "i1", sortOrder: 2000 }]);
    const sent = await reorder(list(10, 11, 50), 2, 1, { send, rebalance, warn });
    expect(warn).toHaveBeenCalledWith("validateNewSortOrder.RequiresRebalancing");
    expect(rebalance).toHaveBeenCalledOnce();
    expect(sent).toEqual({ id: "i2", sortOrder: 1500 });
    expect(send).toHaveBeenCalledExactlyOnceWith("i2", 1500);
  });

  it("changes nothing when the rebalanced list still leaves no room", async () => {
    const send = vi.fn(async () => undefined);
    const rebalance = vi.fn(async () => list(10, 11, 50));
    expect(await reorder(list(10, 11, 50), 2, 1, { send, rebalance, warn: () => undefined })).toBeNull();
    expect(rebalance).toHaveBeenCalledOnce();
    expect(send).not.toHaveBeenCalled();
  });

  it("lets a failed send reach its caller", async () => {
    const failure = new Error("refused");
    await expect(reorder(list(100, 200), 1, 0, { send: async () => Promise.reject(failure), rebalance: async () => [] })).rejects.toBe(failure);
  });
});

describe("the core's rebalanced map", () => {
  it.each([
    ["scenes keyed by identifier", { s1: { id: "s1", type: "scene", name: "A", sortOrder: 4_293_918_719 } }, []],
    ["an order that is not a whole number", { s1: { id: "s1", sortOrder: 1.5 } }, ["/s1/sortOrder: expected integer, found number"]],
    ["a list instead of a map", [{ id: "s1", sortOrder: 3 }], ["/: expected object, found array"]],
  ])("%s", (_name, answer, faults) => expect(rebalancedMap.check(answer).map((f) => `${f.path}: ${f.message}`)).toEqual(faults));
});
