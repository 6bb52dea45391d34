import { afterEach, describe, expect, it } from "vitest";
import WebSocket, { WebSocketServer } from "ws";
import { ReconnectingSocket } from "./socket";

// A real websocket server on 127.0.0.1 that records what each connection
// says and lets the test drop or silence it.
async function server() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((resolve) => wss.once("listening", resolve));
  const received: string[] = [];
  const connections: WebSocket[] = [];
  const waiters: (() => void)[] = [];
  wss.on("connection", (socket) => {
    connections.push(socket);
    socket.on("message", (data) => (received.push(String(data)), waiters.splice(0).forEach((w) => w())));
    waiters.splice(0).forEach((w) => w());
  });
  const until = (check: () => boolean) =>
    new Promise<void>((resolve) => {
      const test = () => (check() ? resolve() : waiters.push(test));
      test();
    });
  const port = (wss.address() as { port: number }).port;
  return { wss, received, connections, until, url: `ws://127.0.0.1:${port}` };
}

const sockets: ReconnectingSocket[] = [];
const servers: WebSocketServer[] = [];
afterEach(() => {
  sockets.splice(0).forEach((s) => s.close());
  servers.splice(0).forEach((s) => s.close());
});

function reconnecting(url: string, options: Partial<ConstructorParameters<typeof ReconnectingSocket>[0]> = {}) {
  const messages: unknown[] = [];
  const logs: string[] = [];
  const log = {
    info: (m: string) => logs.push(m),
    warn: (m: string) => logs.push(m),
    error: (m: string) => logs.push(m),
  };
  const socket = new ReconnectingSocket({
    url: () => url,
    heartbeatTimeoutMs: 25_000,
    minReconnectMs: 20,
    maxReconnectMs: 80,
    pingIntervalMs: 10_000,
    onMessage: (m) => messages.push(m),
    log,
    open: (u) => new WebSocket(u) as unknown as globalThis.WebSocket,
    ...options,
  });
  sockets.push(socket);
  return { socket, messages, logs };
}

describe("the reconnecting socket", () => {
  it("answers ping, passes JSON on, and opens again after a drop", async () => {
    const peer = await server();
    servers.push(peer.wss);
    let opened = 0;
    const { socket, messages, logs } = reconnecting(peer.url, { onOpen: () => opened++ });
    await socket.connect();
    await peer.until(() => peer.connections.length === 1);
    await expect.poll(() => opened).toBe(1);
    peer.connections[0].send("ping");
    peer.connections[0].send(JSON.stringify({ key: "k" }));
    await peer.until(() => peer.received.includes("pong"));
    await expect.poll(() => messages).toEqual([{ key: "k" }]);
    peer.connections[0].terminate();
    await peer.until(() => peer.connections.length === 2);
    await expect.poll(() => opened).toBe(2);
    expect(logs).toContain("Socket closed");
    expect(socket.send({ after: "reopen" })).toBe(true);
    await peer.until(() => peer.received.includes('{"after":"reopen"}'));
  });

  it("reconnects when nothing arrives within the heartbeat timeout", async () => {
    const peer = await server();
    servers.push(peer.wss);
    const { socket, logs } = reconnecting(peer.url, { heartbeatTimeoutMs: 150, pingIntervalMs: 10_000 });
    await socket.connect();
    await peer.until(() => peer.connections.length === 2);
    expect(logs).toContain("Socket heartbeat timeout, reconnecting");
  });

  it("drops what is sent while closed, and stays closed once closed for good", async () => {
    const peer = await server();
    servers.push(peer.wss);
    const { socket } = reconnecting(peer.url);
    expect(socket.send({ early: true })).toBe(false);
    await socket.connect();
    await peer.until(() => peer.connections.length === 1);
    socket.close();
    expect(socket.status).toBe("permanentlyClosed");
    await expect.poll(() => peer.connections[0].readyState).toBe(WebSocket.CLOSED);
    expect(peer.connections).toHaveLength(1);
    expect(peer.received).toEqual([]);
  });
});
