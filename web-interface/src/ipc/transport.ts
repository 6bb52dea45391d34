// How the page reaches the core: inside the program's own webview through
// the bridge it injects (`window.__QUILLMOOR__`); in a plain browser (tests,
// development) through the program's loopback transport, a websocket on
// 127.0.0.1 that takes this launch's token.

export interface NativeEvent {
  event: string;
  payload: unknown;
}

export interface Transport {
  // The label of the window the page runs in.
  readonly label: string;
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent) => void): Promise<() => Promise<void>>;
  emit(event: string, payload: unknown): Promise<void>;
  emitTo(target: string, event: string, payload: unknown): Promise<void>;
}

interface Bridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, callback: (event: NativeEvent) => void): Promise<() => Promise<void>>;
  emit(event: string, payload: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload: unknown): Promise<unknown>;
}

export interface LoopbackEndpoint {
  port: number;
  token: string;
}

declare global {
  interface Window {
    __QUILLMOOR__?: Bridge;
    // Handed to a page opened outside the program by whoever opened it.
    __QUILLMOOR_LOOPBACK__?: LoopbackEndpoint;
  }
}

export const windowLabel = () => new URLSearchParams(window.location.search).get("label") || "main";

export function bridgeTransport(bridge: Bridge, label: string): Transport {
  return {
    label,
    invoke: (command, args) => bridge.invoke(command, args ?? {}),
    listen: (event, handler) => bridge.listen(event, handler),
    emit: async (event, payload) => void (await bridge.emit(event, payload)),
    emitTo: async (target, event, payload) => void (await bridge.emitTo(target, event, payload)),
  };
}

type Reply = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: unknown };

// Calls made while the socket is not open wait for it; a dropped socket
// fails the calls in flight and is opened again for the next one.
export function loopbackTransport(
  endpoint: LoopbackEndpoint,
  label: string,
  open: (url: string) => WebSocket = (url) => new WebSocket(url),
): Transport {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Map<number, (event: NativeEvent) => void>>();
  let nextCall = 1;
  let nextListener = 1;
  let socket: Promise<WebSocket> | null = null;

  const connect = () =>
    (socket ??= new Promise<WebSocket>((resolve, reject) => {
      const query = new URLSearchParams({ token: endpoint.token, label });
      const ws = open(`ws://127.0.0.1:${endpoint.port}/?${query}`);
      ws.onopen = () => resolve(ws);
      ws.onmessage = (message) => {
        const data = JSON.parse(String(message.data));
        if (typeof data.event === "string") {
          for (const handler of [...(listeners.get(data.event)?.values() ?? [])])
            handler({ event: data.event, payload: data.payload });
          return;
        }
        const reply = data as Reply;
        const call = pending.get(reply.id);
        if (!call) return;
        pending.delete(reply.id);
        if (reply.ok) call.resolve(reply.value);
        else call.reject(reply.error);
      };
      ws.onclose = () => {
        socket = null;
        reject(new Error("The loopback transport closed"));
        for (const call of pending.values()) call.reject("The loopback transport closed");
        pending.clear();
      };
    }));

  async function invoke(command: string, args: unknown = {}) {
    const ws = await connect();
    const id = nextCall++;
    return new Promise<unknown>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify([id, command, JSON.stringify(args ?? {})]));
    });
  }

  const payloadText = (payload: unknown) => JSON.stringify(payload === undefined ? null : payload);

  return {
    label,
    invoke,
    async listen(event, handler) {
      await invoke("plugin:event|listen", { event });
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return async () => {
        listeners.get(event)?.delete(id);
        await invoke("plugin:event|unlisten", { event, eventId: id });
      };
    },
    emit: async (event, payload) => void (await invoke("plugin:event|emit", { event, payload: payloadText(payload) })),
    emitTo: async (target, event, payload) =>
      void (await invoke("plugin:event|emit_to", { target, event, payload: payloadText(payload) })),
  };
}

// The endpoint of a development server that reads the program's endpoint
// file; only a page outside the program asks it.
async function developmentEndpoint(): Promise<LoopbackEndpoint | undefined> {
  if (!import.meta.env.DEV) return undefined;
  const answer = await fetch("/__quillmoor/loopback-endpoint").catch(() => undefined);
  return answer?.ok ? ((await answer.json()) as LoopbackEndpoint) : undefined;
}

export async function pickTransport(): Promise<Transport> {
  const label = windowLabel();
  if (window.__QUILLMOOR__) return bridgeTransport(window.__QUILLMOOR__, label);
  const endpoint = window.__QUILLMOOR_LOOPBACK__ ?? (await developmentEndpoint());
  if (!endpoint)
    throw new Error(
      "No way to reach the program: open the interface inside it, or hand the page its loopback endpoint",
    );
  return loopbackTransport(endpoint, label);
}
