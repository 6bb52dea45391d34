// The embedded interface inside the program's own WebKitGTK window: it
// loads, initialises through the webview's IPC, and answers an event.
// The test watches the page through the program's event bus, over the
// loopback transport.
import assert from "node:assert/strict";
import { after, before, it } from "node:test";
import { connectLoopback, requirements, startProgram, startXvfb, stopAll } from "./support.mjs";

const kCrossWindowEvent = "quillmoor://cross-window-action";

let xvfb, program, client;
before(async (t) => {
  if (!requirements(t)) return;
  xvfb = await startXvfb();
  program = await startProgram(xvfb.display);
  client = await connectLoopback(program.endpoint, [kCrossWindowEvent]);
});

after(async () => {
  client?.socket.close();
  await stopAll({ xvfb, program });
});

it("loads in the program's window, initialises and answers studio events", { timeout: 120_000 }, async (t) => {
  if (!program) return t.skip();
  // get_system_info went from the page to the program and back.
  const info = await client.action("config/systemInfoLoaded");
  assert.equal(info.exclude, "main");
  assert.ok(["Windows", "MacOS", "Unsupported"].includes(info.payload.targetOs), JSON.stringify(info));

  // Events from the core reach the page, which applies them: a second studio
  // event that brings a new guest makes it add a notice, an action it shares
  // with its other windows. The page may still be registering its listeners:
  // send the pair until it answers.
  const studioWith = (clients) => ({
    type: "studioState",
    studio: {
      banners: {},
      clients,
      graph: { nodes: {}, sources: {} },
      settings: { activeSceneId: "s1", displayNames: true, displayNameHeadlines: false, theme: {}, layouts: [], sceneTransition: { type: "cut" } },
    },
    activeSourceNodes: [],
  });
  const host = { a: { name: "Host" } };
  const noticed = client.action("toasts/added");
  let answered = false;
  noticed.then(() => (answered = true), () => undefined);
  while (!answered) {
    for (const clients of [host, { ...host, b: { name: "Bo <b>guest</b>" } }]) {
      const emitted = await client.call("plugin:event|emit", { event: "studio_event", payload: JSON.stringify(studioWith(clients)) });
      assert.equal(emitted.ok, true, JSON.stringify(emitted));
    }
    await Promise.race([noticed, new Promise((done) => setTimeout(done, 500))]);
  }
  const toast = await noticed;
  assert.deepEqual(toast.payload, { name: "clientJoined", values: { count: 1, name: "Bo <b>guest</b>" } });
});
