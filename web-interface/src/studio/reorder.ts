// The one reordering rule of the studio's lists (scenes, a scene's nodes,
// banners): an item moved to a new place takes a sort order between its new
// neighbours; when no whole number fits, the list is rebalanced by the core
// and the place computed again. The interface sends the new order and waits
// for the studio event like for every other edit.
import type { Invoke } from "../ipc/invoker";

// New places are computed inside these bounds (sort orders are unsigned
// 32-bit numbers; 0 and 1 stay free below the lowest).
export const kLowestSortOrder = 2;
export const kHighestSortOrder = 4_294_967_295;

export interface Ordered {
  id: string;
  sortOrder: number;
}

export type Placement = { kind: "stays" } | { kind: "rebalance" } | { kind: "order"; sortOrder: number };

export const ascending = <T extends Ordered>(items: readonly T[]): T[] =>
  [...items].sort((a, b) => a.sortOrder - b.sortOrder);

// Where the item at `from` of an ascending list lands when moved to `to`.
export function place(list: readonly Ordered[], from: number, to: number): Placement {
  const moved = [...list];
  const [item] = moved.splice(from, 1);
  moved.splice(to, 0, item);
  // A sort order of 0 is no neighbour.
  const neighbour = (index: number) => {
    const order = moved[index]?.sortOrder;
    return order === undefined || order === 0 ? null : order;
  };
  const before = neighbour(to - 1);
  const after = neighbour(to + 1);
  let sortOrder: number;
  if (before !== null && after !== null) sortOrder = Math.floor((before + after) / 2);
  else if (before !== null) sortOrder = Math.floor((before + kHighestSortOrder) / 2);
  else if (after !== null) sortOrder = Math.floor((kLowestSortOrder + after) / 2);
  else return { kind: "stays" };
  if (sortOrder === before || sortOrder === after) return { kind: "rebalance" };
  return { kind: "order", sortOrder };
}

export interface ReorderableList {
  // The list's items in any order.
  items: readonly Ordered[];
  // Asks the core to re-space the list; resolves with the new orders.
  rebalance(): Promise<Ordered[]>;
  send(id: string, sortOrder: number): Promise<void>;
}

export interface Warner {
  warn(...items: unknown[]): void;
}

// Moves `id` to place `to` of the ascending list. Resolves with the sort
// order sent, or null when nothing was sent (no move, no neighbour, the
// order unchanged, or no room even after a rebalance).
export async function reorder(
  list: ReorderableList,
  id: string,
  to: number,
  log: Warner = console,
): Promise<number | null> {
  const items = ascending(list.items);
  const from = items.findIndex((item) => item.id === id);
  if (from < 0 || from === to || !Number.isInteger(to) || to < 0 || to >= items.length) return null;
  let current = items[from].sortOrder;
  let placement = place(items, from, to);
  if (placement.kind === "rebalance") {
    log.warn("validateNewSortOrder.RequiresRebalancing");
    const known = new Set(items.map((item) => item.id));
    let rebalanced: Ordered[];
    try {
      rebalanced = ascending((await list.rebalance()).filter((item) => known.has(item.id)));
    } catch {
      return null;
    }
    // The same two places in the re-spaced list, which keeps the items' order.
    if (rebalanced.length !== items.length || rebalanced[from]?.id !== id) return null;
    current = rebalanced[from].sortOrder;
    placement = place(rebalanced, from, to);
  }
  if (placement.kind !== "order" || placement.sortOrder === current) return null;
  await list.send(id, placement.sortOrder);
  return placement.sortOrder;
}

// The display lists of scenes and banners run ascending; the sources panel
// shows the highest order first: its places count from the other end.
export const ascendingPlace = (shownPlace: number, length: number, descending: boolean) =>
  descending ? length - 1 - shownPlace : shownPlace;

// The three lists the interface reorders, each with its commands. The scene
// and banner rebalances answer a map of identifier to item, each with its
// new order; the invoker hands back only what a form has checked.
const fromMap = (map: Record<string, { id: string; sortOrder: number }>): Ordered[] =>
  Object.values(map).map(({ id, sortOrder }) => ({ id, sortOrder }));

export function sceneList(invoke: Invoke, items: readonly Ordered[]): ReorderableList {
  return {
    items,
    rebalance: async () => fromMap(await invoke("rebalance_scene_sort_order")),
    send: (id, sortOrder) => invoke("set_scene_sort_order", { id, sortOrder }),
  };
}

export function bannerList(invoke: Invoke, items: readonly Ordered[]): ReorderableList {
  return {
    items,
    rebalance: async () => fromMap(await invoke("rebalance_banner_sort_order")),
    send: (id, sortOrder) => invoke("set_banner_sort_order", { id, sortOrder }),
  };
}

// The node rebalance may answer the active source nodes or nothing; without
// them the re-spaced orders are read from the studio state.
export function nodeList(
  invoke: Invoke,
  parentSourceId: string,
  studioId: string,
  items: readonly Ordered[],
): ReorderableList {
  return {
    items,
    rebalance: async () => {
      const answer = await invoke("rebalance_node_sort_order", { parentSourceId });
      const listed = (answer ?? []).map(({ node }) => ({ id: node.id, sortOrder: node.sortOrder }));
      if (items.every((item) => listed.some((node) => node.id === item.id))) return listed;
      const event = await invoke("get_studio_state", { id: studioId });
      const nodes = (event.studio.graph.nodes ?? {}) as Record<
        string,
        { id: string; sortOrder?: number; parentSourceId?: string | null }
      >;
      return Object.values(nodes)
        .filter((node) => node.parentSourceId === parentSourceId && typeof node.sortOrder === "number")
        .map((node) => ({ id: node.id, sortOrder: node.sortOrder as number }));
    },
    send: (id, sortOrder) => invoke("set_node_sort_order", { id, sortOrder }),
  };
}
