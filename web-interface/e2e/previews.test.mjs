// What the engine draws into the program's own window for the studio's
// previews: a source card's thumbnail and the inspector's preview box show
// the source's picture. The program runs signed in, in the local service's
// studio, with the stand-in devices; its window is read back from its X
// server at the places its page reports for the previews. Every picture is
// colour bars, which a black box or the wrong picture cannot pass for.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { captureScreen, endProgram, startParticipant, valueOf } from "./duo-support.mjs";
import {
  requirements,
  screenSize,
  serviceStudioId,
  start,
  startLocalService,
  stop,
  writeArtefact,
} from "./support.mjs";

const run = promisify(execFile);
const kColourBarsCamera = "Quillmoor Colour Bars Camera";
const kSourcesPanel = "sourcesPanel";
const kCrossWindowEvent = "quillmoor://cross-window-action";
// Rows across the bars of a picture that shows only them or videotestsrc's
// whole "smpte" picture, whose upper two thirds they fill.
const kUpperRows = [0.15, 0.3, 0.45];
// The shared screen's top band: above every preview the suite looks at.
const kBarsWindowHeight = 120;
// The bars from left to right, as videotestsrc's "smpte" pattern draws them
// across the top of its picture.
const kBars = ["white", "yellow", "cyan", "green", "magenta", "red", "blue"];
const kBarColours = {
  white: [255, 255, 255],
  yellow: [255, 255, 0],
  cyan: [0, 255, 255],
  green: [0, 255, 0],
  magenta: [255, 0, 255],
  red: [255, 0, 0],
  blue: [0, 0, 255],
};

// The bar a pixel shows: each channel clearly on or off; null for anything
// else (black, grey, a blend at a bar's edge).
function barOf([r, g, b]) {
  const level = (v) => (v > 150 ? 1 : v < 90 ? 0 : null);
  const [lr, lg, lb] = [level(r), level(g), level(b)];
  if (lr === null || lg === null || lb === null) return null;
  return (
    Object.entries(kBarColours).find(([, c]) => c[0] / 255 === lr && c[1] / 255 === lg && c[2] / 255 === lb)?.[0] ??
    null
  );
}

// The bars along row `y` of a picture, left to right: runs of at least
// `least` pixels of one bar, each once.
function barsAlong(picture, y, least) {
  const runs = [];
  for (let x = 0; x < picture.width; x++) {
    const bar = barOf(picture.at(x, y));
    const last = runs.at(-1);
    if (last && last.bar === bar) last.length++;
    else runs.push({ bar, length: 1 });
  }
  const bars = runs.filter((r) => r.bar !== null && r.length >= least).map((r) => r.bar);
  return bars.filter((bar, i) => bar !== bars[i - 1]);
}

// Where the page's box (in its viewport's units) lies on the screen.
function screenBox(window, { viewport, canvasBox }) {
  const sx = window.width / viewport.width;
  const sy = window.height / viewport.height;
  return {
    x: Math.round(window.x + canvasBox.x * sx),
    y: Math.round(window.y + canvasBox.y * sy),
    width: Math.round(canvasBox.width * sx),
    height: Math.round(canvasBox.height * sy),
  };
}

// The other program's window that shows the bars on the shared screen.
let barsWindow;

// Waits until the box that `where` answers (from the latest geometry the
// page reported) shows the bars along each of `rows` (fractions of its
// height); answers what the last look found.
async function seeBars(participant, where, name, { rows: heights = kUpperRows, timeoutMs = 60_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  const seen = [];
  for (;;) {
    const coords = where();
    if (coords) {
      const box = screenBox(participant.window, coords);
      const picture = await captureScreen(participant.xvfb.display, { box });
      // A tenth of a bar's width or two pixels, whichever is more.
      const least = Math.max(2, Math.floor(picture.width / 70));
      // Nothing the suite looks at lies under the shared screen's bars window.
      assert.ok(!barsWindow || box.y >= kBarsWindowHeight, `${name} at ${JSON.stringify(box)}`);
      const rows = heights.map((f) => barsAlong(picture, Math.floor(picture.height * f), least));
      seen.push(JSON.stringify(rows));
      if (rows.every((bars) => bars.join() === kBars.join())) {
        await captureScreen(participant.xvfb.display, { box, name });
        await captureScreen(participant.xvfb.display, { name: `${name}-window` });
        return { box, rows };
      }
      if (Date.now() > deadline) {
        await captureScreen(participant.xvfb.display, { box, name: `${name}-failed` });
        await captureScreen(participant.xvfb.display, { name: `${name}-window` });
        assert.fail(`${name}: no colour bars at ${JSON.stringify(box)}; the rows showed ${seen.slice(-5).join(", ")}`);
      }
    } else if (Date.now() > deadline) {
      assert.fail(`${name}: the page never reported where it shows the preview`);
    }
    await new Promise((done) => setTimeout(done, 200));
  }
}

// The latest box the page reported for a sources panel card's preview of
// `nodeId`: when it was created, or when the panel reported all its cards.
function cardCoords(participant, nodeId) {
  for (const { event, payload } of [...participant.core.received].reverse()) {
    if (event !== "graphics-input") continue;
    if (payload.type === "elementCreated" && payload.key?.canvasId === kSourcesPanel && payload.key.nodeId === nodeId)
      return payload.coords;
    if (payload.type === "elementsPanelScrolled" && payload.id === kSourcesPanel) {
      const element = payload.elements.find((e) => e.key.nodeId === nodeId);
      if (element) return { viewport: payload.viewport, canvasBox: element.canvasBox };
    }
    if (payload.type === "elementDestroyed" && payload.key?.nodeId === nodeId) return null;
  }
  return null;
}

// The latest box of the inspector's preview of `nodeId`; null once it closed.
function inspectorCoords(participant, nodeId) {
  for (const { event, payload } of [...participant.core.received].reverse())
    if (event === "graphics-input" && payload.type === "inspectorPreviewUpdated" && payload.nodeId === nodeId)
      return payload.coords ?? null;
  return null;
}

// A page of the seven bars side by side over its whole height.
function barsPage() {
  const bars = kBars.map((bar) => `<div style="flex:1;background:rgb(${kBarColours[bar].join(",")})"></div>`);
  return `<!doctype html><html><body style="margin:0;display:flex;height:100vh">${bars.join("")}</body></html>`;
}

describe("the previews the engine draws in the program's window", { timeout: 540_000 }, () => {
  let service, host, pages, folder;

  before(async (t) => {
    if (!requirements(t)) return;
    folder = mkdtempSync(join(tmpdir(), "quillmoor-previews-"));
    pages = createServer((request, answer) => answer.writeHead(200, { "Content-Type": "text/html" }).end(barsPage()));
    await new Promise((done) => pages.listen(0, "127.0.0.1", done));
    service = await startLocalService();
    const studioId = await serviceStudioId(service);
    host = await startParticipant("host", service, studioId);
    // Edits wait for the join: one made before it is lost when the studio
    // the service keeps comes in.
    const joined = await host.core.call("get_studio_state", { id: studioId });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    // A plain scene holds its sources directly: a dynamic scene's cards are its layouts.
    const added = await host.core.call("add_scene", { name: "Plain", dynamic: false });
    assert.equal(added.ok, true, JSON.stringify(added));
    const withScene = await host.core.action("studioState", 60_000, (e) => sceneNamed(e, "Plain"));
    const selected = await host.core.call("select_scene", { id: sceneNamed(withScene, "Plain").id });
    assert.equal(selected.ok, true, JSON.stringify(selected));
  });

  after(async () => {
    if (host) await writeArtefact("previews-program.txt", host.program.output).catch(() => undefined);
    const status = host && (await endProgram(host.program));
    pages?.close();
    await stop(barsWindow);
    await stop(service);
    await stop(host?.xvfb);
    if (host) rmSync(host.home, { recursive: true, force: true });
    if (folder) rmSync(folder, { recursive: true, force: true });
    if (host) assert.equal(status, 0, host.program.output.slice(-4000));
  });

  const sceneNamed = (event, name) =>
    Object.values(event.studio.graph.sources).find((s) => s.type === "scene" && s.name === name);
  // What another window of the interface does to the program's page.
  const selectNode = async (nodeId) => {
    const sent = await host.core.call("plugin:event|emit", {
      event: kCrossWindowEvent,
      payload: JSON.stringify({ type: "studio/nodeSelected", payload: nodeId, exclude: "previews-suite" }),
    });
    assert.equal(sent.ok, true, JSON.stringify(sent));
  };

  const cases = [
    {
      kind: "camera",
      add: () =>
        host.core.call("add_extra_camera_source", {
          args: { deviceName: kColourBarsCamera, videoConstraints: { width: 320, height: 240, framerate: 30 } },
        }),
      isSource: (s) => s.type === "devices" && s.video?.deviceName === kColourBarsCamera,
    },
    {
      kind: "video file",
      add: async () => {
        const file = join(folder, "bars.mp4");
        await run("gst-launch-1.0", [
          "-q",
          "videotestsrc",
          "pattern=smpte",
          "num-buffers=1800",
          "!",
          "video/x-raw,width=320,height=240,framerate=30/1",
          "!",
          "x264enc",
          "speed-preset=ultrafast",
          "!",
          "mp4mux",
          "!",
          "filesink",
          `location=${file}`,
        ]);
        return host.core.call("add_file_source", { filePath: file, isRemote: false });
      },
      isSource: (s) => s.type === "file" && s.name?.startsWith("bars"),
    },
    {
      kind: "web page",
      add: () =>
        host.core.call("add_browser_source", {
          args: { url: `http://127.0.0.1:${pages.address().port}/bars.html`, width: 640, height: 360 },
        }),
      isSource: (s) => s.type === "browser",
    },
    {
      kind: "shared screen",
      add: async () => {
        // Another program's window over the top of the screen, showing the
        // bars over its whole width and height; what the page shows lies
        // below it.
        barsWindow = start("gst-launch-1.0", [
          "videotestsrc",
          "pattern=smpte100",
          "is-live=true",
          "!",
          `video/x-raw,width=${host.window.width},height=${kBarsWindowHeight},framerate=30/1`,
          "!",
          "ximagesink",
          `display=${host.xvfb.display}`,
        ]);
        const listed = await host.core.call("get_screen_capture_sources", {
          filterType: null,
          generateThumbnails: false,
        });
        assert.equal(listed.ok, true, JSON.stringify(listed));
        const screen = valueOf(listed).find((s) => s.type === "display");
        assert.ok(screen, JSON.stringify(listed));
        // As the screen-share dialog sends it: without its thumbnail.
        const info = Object.fromEntries(Object.entries(screen).filter(([name]) => name !== "thumbnail"));
        const normalizedId = [info.name, info.id].map((t) => t.toLowerCase().replace(/[^a-z0-9]+/g, "-")).join("-");
        return host.core.call("add_screen_share_source", {
          args: { info: { ...info, normalizedId }, showCursor: false, enableAudio: false },
        });
      },
      // The bars fill the screen's top band.
      rows: [0.25, 0.5, 0.75].map((f) => (f * kBarsWindowHeight) / screenSize.height),
      isSource: (s) => s.type === "screen",
    },
  ];

  for (const { kind, add, isSource, rows } of cases) {
    it(`shows a ${kind}'s picture on its card and in the inspector's preview box`, async (t) => {
      if (!host) return t.skip();
      const added = await add();
      assert.equal(added.ok, true, JSON.stringify(added));
      const event = await host.core.action("studioState", 60_000, (e) =>
        Object.values(e.studio.graph.nodes).some((n) => isSource(e.studio.graph.sources[n.sourceId] ?? {})),
      );
      const node = Object.values(event.studio.graph.nodes).find((n) =>
        isSource(event.studio.graph.sources[n.sourceId]),
      );
      const slug = kind.replace(" ", "-");
      await seeBars(host, () => cardCoords(host, node.id), `previews-${slug}-card`, { rows });

      await selectNode(node.id);
      await seeBars(host, () => inspectorCoords(host, node.id), `previews-${slug}-inspector`, { rows });
      await selectNode(null);
      const removed = await host.core.call("remove_node", { id: node.id });
      assert.equal(removed.ok, true, JSON.stringify(removed));
      await host.core.action("studioState", 60_000, (e) => !(node.id in e.studio.graph.nodes));
    });
  }
});
