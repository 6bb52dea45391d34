// The embedded interface inside the program's own WebKitGTK window: it
// loads, initialises through the webview's IPC, and answers an event.
// The test watches the page through the program's event bus, over the
// loopback transport.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import {
  connectLoopback,
  requirements,
  screenGrey,
  startProgram,
  startXvfb,
  stop,
  stopAll,
  waitForOutput,
  webProcesses,
  writeArtefact,
} from "./support.mjs";

const run = promisify(execFile);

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
      settings: {
        activeSceneId: "s1",
        displayNames: true,
        displayNameHeadlines: false,
        theme: {},
        layouts: [],
        sceneTransition: { type: "cut" },
      },
    },
    activeSourceNodes: [],
  });
  const host = { a: { displayName: "Host" } };
  const noticed = client.action("toasts/added");
  let answered = false;
  noticed.then(
    () => (answered = true),
    () => undefined,
  );
  while (!answered) {
    for (const clients of [host, { ...host, b: { displayName: "Bo <b>guest</b>" } }]) {
      const emitted = await client.call("plugin:event|emit", {
        event: "studio_event",
        payload: JSON.stringify(studioWith(clients)),
      });
      assert.equal(emitted.ok, true, JSON.stringify(emitted));
    }
    await Promise.race([noticed, new Promise((done) => setTimeout(done, 500))]);
  }
  const toast = await noticed;
  assert.deepEqual(toast.payload, { name: "clientJoined", values: { count: 1, name: "Bo <b>guest</b>" } });
});

// The first action after `where` of one of `types`.
function firstAction(types, where, timeoutMs = 60_000) {
  return new Promise((done, fail) => {
    const check = () => {
      const found = client.actions.find((a) => types.includes(a.type) && where(a));
      if (found) finish(() => done(found));
    };
    const onMessage = () => setImmediate(check);
    const timer = setTimeout(
      () =>
        finish(() =>
          fail(new Error(`none of ${types.join(", ")}; saw ${client.actions.map((a) => a.type).join(", ")}`)),
        ),
      timeoutMs,
    );
    const finish = (then) => (clearTimeout(timer), client.socket.off("message", onMessage), then());
    client.socket.on("message", onMessage);
    check();
  });
}

it(
  "loads the page again when its web process dies: the user stays signed in and a recording goes on, counted from its start",
  { timeout: 240_000 },
  async (t) => {
    if (!program) return t.skip();
    const since = (mark) => (action) => client.actions.indexOf(action) >= mark;
    const call = async (command, args) => {
      const answer = await client.call(command, args);
      assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
      return typeof answer.value === "string" ? JSON.parse(answer.value) : answer.value;
    };
    // Signed in as the sign-in leaves the program: the token in its store.
    await call("set_auth_token", { token: "window-test-session" });
    const output = await call("add_file_output", { request: { filename: "window-test.mp4", path: null } });
    const live = await call("update_recorder_status", { request: "live" });
    assert.equal(live.currentState.status, "live");

    // Killed as a crash ends it; the page was at its sign-in screen or loading.
    const crash = async () => {
      const mark = client.actions.length;
      const killed = webProcesses(program);
      assert.ok(killed.length > 0, "no web process of the program's window");
      for (const pid of killed) process.kill(pid, "SIGKILL");
      const recorder = await client.action(
        "recorder/loaded",
        120_000,
        (a) => since(mark)(a) && a.payload.value.currentState.outputs.some((o) => o.id === output.id),
      );
      assert.equal(recorder.payload.value.currentState.status, "live");
      return { mark, recorder };
    };
    const first = await crash();
    await waitForOutput(
      program,
      /error webview: Web process of window `main` crashed \(quillmoor:\/\/localhost\/[^)]*\); reloading the page/,
    );
    // The page asked the service for the user with the stored token (nothing
    // answers there in this test) rather than taking itself for signed out.
    const user = await firstAction(["user/failed", "user/loaded"], since(first.mark));
    assert.ok(
      !(user.type === "user/loaded" && user.payload === null),
      `signed out after the reload: ${JSON.stringify(user)}`,
    );

    // Loaded a second time, the page counts from the start the first load
    // noted, not from its own load.
    const second = await crash();
    const restored = await client.action("recorder/startRestored", 60_000, since(second.mark));
    assert.deepEqual(restored.payload, { outputId: output.id, at: first.recorder.payload.at });
    assert.ok(second.recorder.payload.at > first.recorder.payload.at);

    const ended = await call("update_recorder_status", { request: "ended" });
    assert.deepEqual(
      ended.completedOutputs.map((o) => o.id),
      [output.id],
    );
  },
);

// What xwininfo says, or null when a window it was asked about, or one of
// the tree it walked, was destroyed before it got there ("Bad Drawable" or
// "Bad Window"): while it starts, the program makes and destroys windows of
// its own (its page engine's probe of the display's GL, for one).
async function windowInfo(display, args) {
  try {
    return (await run("xwininfo", [...args, "-display", display])).stdout;
  } catch (error) {
    if (/X Error: \d+: Bad (?:Drawable|Window)/.test(`${error.stdout}${error.stderr}`)) return null;
    throw error;
  }
}

// The X id of the program's main window once the X server shows it.
async function mappedWindow(display, program, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const tree = await windowInfo(display, ["-root", "-tree"]);
    for (const [, id] of (tree ?? "").matchAll(
      /^\s+(0x[0-9a-f]+) .*\("quillmoor" "Quillmoor"\)\s+(?:[2-9]\d|\d{3,})\d*x\d+/gm,
    )) {
      const state = await windowInfo(display, ["-id", id]);
      if (/Map State: IsViewable/.test(state ?? "")) return id;
    }
    if (program.exitCode !== null || Date.now() > deadline) throw new Error(`no main window shown:\n${tree}`);
    await new Promise((done) => setTimeout(done, 10));
  }
}

// Whether most of the screen is lit (sampled), and how many of its pixels
// stand out from its commonest grey: the loading screen is #1a1a1a or white
// all over, and its word mark and the screens after it draw marks on it.
function litness(grey) {
  let samples = 0;
  let lit = 0;
  const counts = new Array(256).fill(0);
  for (let i = 0; i < grey.length; i += 101, samples++) {
    if (grey[i] > 12) lit++;
    counts[grey[i]]++;
  }
  const backdrop = counts.indexOf(Math.max(...counts));
  let marks = 0;
  for (const value of grey) if (Math.abs(value - backdrop) > 40) marks++;
  return { lit: lit > samples * 0.9, marks };
}

// The window maps once its page has loaded, not as an empty black window
// while the page engine starts and loads, and from its first look it shows
// the loading screen's plain colour until the page paints over it. The
// start-up figures land in the artefacts.
it("maps its window once its page has loaded, plain until the page paints it", { timeout: 120_000 }, async (t) => {
  if (!program) return t.skip();
  const display = await startXvfb();
  const folder = mkdtempSync(join(tmpdir(), "quillmoor-first-paint-"));
  let starting;
  try {
    const spawned = Date.now();
    starting = await startProgram(display.display);
    await mappedWindow(display.display, starting);
    const mapped = Date.now();
    // Shown once its page had loaded, and so could paint at once.
    assert.match(starting.output, /Window main loaded quillmoor:\/\/localhost\//, starting.output.slice(-4000));
    const first = litness(await screenGrey(display.display, folder));
    const looked = Date.now();
    // The page's own paint: its word mark (or the screen after the loading
    // screen) over the plain colour.
    let painted = first.lit && first.marks > 500 ? looked : null;
    while (painted === null && Date.now() - mapped < 30_000) {
      const { lit, marks } = litness(await screenGrey(display.display, folder));
      if (lit && marks > 500) painted = Date.now();
    }
    await writeArtefact(
      "window-first-paint.txt",
      [
        `started -> window mapped: ${mapped - spawned} ms`,
        `window mapped -> first look (${first.lit ? "lit" : "dark"}): ${looked - mapped} ms`,
        `window mapped -> the page's paint: ${painted && painted - mapped} ms`,
        "",
      ].join("\n"),
    );
    assert.ok(first.lit, "the window was dark when it was first looked at after it was shown");
    assert.ok(painted !== null && painted - mapped < 10_000, "the page had not painted 10 s after the window showed");
  } finally {
    if (starting) await starting.cleanup();
    await stop(display);
    rmSync(folder, { recursive: true, force: true });
  }
});
