// The store, and the dispatcher it shares with the interface's other windows:
// each action applied here is sent to the others, which apply it unless they
// sent it themselves.
import { combineSlices, configureStore, type Middleware, type UnknownAction } from "@reduxjs/toolkit";
import { parts } from "./parts";

export const kCrossWindowEvent = "quillmoor://cross-window-action";

export interface CrossWindowAction {
  type: string;
  payload: unknown;
  exclude: string;
}

// Actions applied in the receiving window only: each window loads its own
// keys, and the core sends its studio and chat events to every window itself.
const localOnly = new Set<string>([
  parts.config.actions.clientKeysLoaded.type,
  parts.studio.actions.event.type,
  parts.privateChat.actions.received.type,
]);

const reducer = combineSlices(...Object.values(parts));
export type RootState = ReturnType<typeof reducer>;

interface Remote {
  meta?: { remote?: boolean };
}

export function crossWindowMiddleware(label: string, emit: (action: CrossWindowAction) => Promise<void>): Middleware {
  return () => (next) => (action) => {
    const result = next(action);
    const { type, payload, meta } = action as UnknownAction & Remote;
    if (!meta?.remote && !localOnly.has(type)) {
      emit({ type, payload: payload === undefined ? null : payload, exclude: label }).catch(() => {});
    }
    return result;
  };
}

// What a window does with a received cross-window action.
export function receivedAction(label: string, received: CrossWindowAction): (UnknownAction & Remote) | null {
  if (received.exclude === label || localOnly.has(received.type)) return null;
  return { type: received.type, payload: received.payload, meta: { remote: true } };
}

export function createStore(label = "main", emit: (action: CrossWindowAction) => Promise<void> = async () => {}) {
  return configureStore({
    reducer,
    middleware: (defaults) =>
      defaults({ serializableCheck: false, immutableCheck: false }).concat(crossWindowMiddleware(label, emit)),
  });
}

export type Store = ReturnType<typeof createStore>;
export type Dispatch = Store["dispatch"];
export { parts };
