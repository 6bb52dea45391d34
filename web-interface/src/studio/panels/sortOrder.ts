// The new sort order of an item moved within a list (scenes, banners, a
// scene's nodes), computed between its new neighbours; when the numbers
// leave no room the list is rebalanced by the core and the place computed
// again.

import { integer, object, record, string } from "../../ipc/forms";

export interface Ordered {
  id: string;
  sortOrder: number;
}

// The core answers a rebalanced list of scenes or banners as a map of
// identifier to item, each with its new order.
export const rebalancedMap = record(object({ id: string, sortOrder: integer }));

export const kMinSortOrder = 2;
export const kMaxSortOrder = 4_294_967_295;

const present = (order: number | undefined) => (order !== undefined && order !== 0 ? order : undefined);

// The order between two neighbours; 0 or absent counts as no neighbour.
// Null when there is no neighbour at all (the order stays).
export function orderBetween(before: number | undefined, after: number | undefined): number | null {
  const b = present(before);
  const a = present(after);
  if (b !== undefined && a !== undefined) return Math.floor((b + a) / 2);
  if (b !== undefined) return Math.floor((b + kMaxSortOrder) / 2);
  if (a !== undefined) return Math.floor((kMinSortOrder + a) / 2);
  return null;
}

export type Placement = { kind: "unchanged" } | { kind: "order"; id: string; sortOrder: number } | { kind: "noRoom" };

// Moves the item at `from` to `to` in a list of ascending order and gives
// its new order; "noRoom" when the result equals a neighbour's.
export function placeMoved(ascending: Ordered[], from: number, to: number): Placement {
  if (from === to || from < 0 || from >= ascending.length || to < 0 || to >= ascending.length) return { kind: "unchanged" };
  const moved = [...ascending];
  const [item] = moved.splice(from, 1);
  moved.splice(to, 0, item);
  const before = moved[to - 1]?.sortOrder;
  const after = moved[to + 1]?.sortOrder;
  const order = orderBetween(before, after);
  if (order === null) return { kind: "unchanged" };
  if (order === before || order === after) return { kind: "noRoom" };
  if (order === item.sortOrder) return { kind: "unchanged" };
  return { kind: "order", id: item.id, sortOrder: order };
}

export const ascendingOrder = <T extends Ordered>(items: Iterable<T>): T[] => [...items].sort((a, b) => a.sortOrder - b.sortOrder);

export interface ReorderCalls {
  // Sends the new order of one item.
  send(id: string, sortOrder: number): Promise<unknown>;
  // Asks the core to spread the list's orders; answers the rebalanced items.
  rebalance(): Promise<Ordered[]>;
  warn?: (message: string) => void;
}

// The whole move: compute, rebalance once when needed, compute again with the
// same two places, and send only a changed order. Resolves to what was sent.
export async function reorder(ascending: Ordered[], from: number, to: number, calls: ReorderCalls): Promise<Ordered | null> {
  let placed = placeMoved(ascending, from, to);
  if (placed.kind === "noRoom") {
    (calls.warn ?? console.warn)("validateNewSortOrder.RequiresRebalancing");
    const movedId = ascending[from].id;
    const rebalanced = ascendingOrder(await calls.rebalance());
    // The answer's places are those of the same items; `from` follows the item.
    const index = rebalanced.findIndex((item) => item.id === movedId);
    placed = placeMoved(rebalanced, index < 0 ? from : index, to);
  }
  if (placed.kind !== "order") return null;
  await calls.send(placed.id, placed.sortOrder);
  return { id: placed.id, sortOrder: placed.sortOrder };
}
