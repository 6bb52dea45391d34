// The embedded interface inside the program's own WebKitGTK window: it
// loads, initialises through the webview's IPC, and answers an event.
// The test watches the page through the program's event bus, over the
// loopback transport.
import assert from "node:assert/strict";
import { after, before, it } from "node:test";
import WebSocket from "ws";
import { requirements, startProgram, startXvfb, stop } from "./support.mjs";

const kCrossWindowEvent = "quillmoor://cross-window-action";

// A client of the loopback transport calling as the window "main".
// The transport answers 404 until the window "main" exists.
async function connect(endpoint, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let socket;
  for (;;) {
    socket = new WebSocket(`ws://127.0.0.1:${endpoint.port}/?token=${encodeURIComponent(endpoint.token)}&label=main`);
    const opened = await new Promise((done) => (socket.once("open", () => done(true)), socket.once("error", () => done(false))));
    if (opened) break;
    if (Date.now() > deadline) throw new Error("the program's window never appeared on its loopback transport");
    await new Promise((done) => setTimeout(done, 20));
  }
  let next = 1;
  const pending = new Map();
  const actions = [];
  const waiters = [];
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if (message.event === kCrossWindowEvent) {
      actions.push(message.payload);
      for (const waiter of [...waiters]) waiter();
      return;
    }
    pending.get(message.id)?.(message);
  });
  const call = (command, args = {}) =>
    new Promise((done) => {
      const id = next++;
      pending.set(id, done);
      socket.send(JSON.stringify([id, command, JSON.stringify(args)]));
    });
  const action = (type, timeoutMs = 60_000) =>
    new Promise((done, fail) => {
      const check = () => {
        const found = actions.find((a) => a.type === type);
        if (!found) return;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        done(found);
      };
      const timer = setTimeout(() => fail(new Error(`no ${type} action; saw ${actions.map((a) => a.type).join(", ")}`)), timeoutMs);
      waiters.push(check);
      check();
    });
  return { socket, call, action };
}

let xvfb, program, client;
before(async (t) => {
  if (!requirements(t)) return;
  xvfb = await startXvfb();
  program = await startProgram(xvfb.display);
  client = await connect(program.endpoint);
  const listening = await client.call("plugin:event|listen", { event: kCrossWindowEvent });
  assert.equal(listening.ok, true, JSON.stringify(listening));
});

after(async () => {
  client?.socket.close();
  const status = await program?.cleanup();
  await stop(xvfb);
  if (program) assert.equal(status, 0, program.output.slice(-4000));
});

it("loads in the program's window, initialises and answers a studio event", { timeout: 120_000 }, async (t) => {
  if (!program) return t.skip();
  // get_system_info went from the page to the program and back.
  const info = await client.action("config/systemInfoLoaded");
  assert.equal(info.exclude, "main");
  assert.ok(["Windows", "MacOS", "Unsupported"].includes(info.payload.targetOs), JSON.stringify(info));

  // An event from the core reaches the page, which applies it and tells its
  // other windows. The page may still be registering its listeners: send
  // until it answers.
  const studio = {
    type: "studioState",
    studio: {
      banners: {},
      clients: {},
      graph: { nodes: {}, sources: { s1: { id: "s1", type: "scene", name: "Opening <b>scene</b>" } } },
      settings: { activeSceneId: "s1", displayNames: true, displayNameHeadlines: false, theme: {}, layouts: [], sceneTransition: { type: "cut" } },
    },
    activeSourceNodes: [],
  };
  const applied = client.action("studio/event");
  let answered = false;
  applied.then(() => (answered = true), () => undefined);
  while (!answered) {
    const emitted = await client.call("plugin:event|emit", { event: "studio_event", payload: JSON.stringify(studio) });
    assert.equal(emitted.ok, true, JSON.stringify(emitted));
    await Promise.race([applied, new Promise((done) => setTimeout(done, 500))]);
  }
  const action = await applied;
  assert.equal(action.payload.studio.graph.sources.s1.name, "Opening <b>scene</b>");
});
