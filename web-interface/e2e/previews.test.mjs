// What the engine draws into the program's own window: the programme on the
// stage shows a camera inside the outline the page draws for its node, and
// only a camera drawn has one; a source card's thumbnail and the inspector's
// preview box show the source's picture. The program runs signed in, in the
// local service's studio, with the stand-in devices; its window is read back
// from its X server at the places its page reports for the stage and the
// previews. Every picture is colour bars, which a black box or the wrong
// picture cannot pass for.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import {
  captureScreen,
  cardCoords,
  endAlone,
  kCanvas,
  kMainCanvas,
  startAlone,
  valueOf,
  watchScreen,
} from "./duo-support.mjs";
import { requirements, screenSize, start } from "./support.mjs";

const run = promisify(execFile);
const kColourBarsCamera = "Quillmoor Colour Bars Camera";
// The stand-in's moving picture: a white ball on black.
const kBallCamera = "Quillmoor Test Camera";
const kCrossWindowEvent = "quillmoor://cross-window-action";
// Rows across the bars of a picture that shows only them or videotestsrc's
// whole "smpte" picture, whose upper two thirds they fill.
const kUpperRows = [0.15, 0.3, 0.45];
// The shared screen's top band: above every preview the suite looks at.
const kBarsWindowHeight = 120;
// How far a drawn picture's edge may lie from its outline on the screen: the
// stage shows the canvas scaled down, so edges round and blend.
const kEdgePx = 2;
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

// The two themes' accents: the colour of a selected frame's outline on the
// stage. Neither passes for a bar: the dark one's red is neither on nor off,
// and the light one lies far from the blue bar.
const kAccents = [
  [0x6c, 0x8c, 0xff],
  [0x35, 0x57, 0xe0],
];
const isAccent = (r, g, b) =>
  kAccents.some(([ar, ag, ab]) => Math.abs(r - ar) <= 24 && Math.abs(g - ag) <= 24 && Math.abs(b - ab) <= 24);

// The first and the last (plus one) of `counts` that reach `least`, from
// `origin` on; null when none does.
function extent(counts, least, origin) {
  const first = counts.findIndex((n) => n >= least);
  return first < 0 ? null : [origin + first, origin + counts.findLastIndex((n) => n >= least) + 1];
}

// What a frame of `box` (a box of the screen, RGB rows without padding)
// shows within `canvas`, the programme's box on the stage: the box of the
// pixels showing the bars, and the box of a selected frame's outline, each
// in screen pixels (null where nothing shows). Only rows and columns that
// hold enough of them count, so that a stray pixel does not: 8 for the
// bars; for the outline a quarter of the programme's width or height, more
// than the accent of the handles on one line (three 10-pixel squares).
function stageReader(box, canvas) {
  const counts = () => ({ rows: new Array(canvas.height).fill(0), columns: new Array(canvas.width).fill(0) });
  const boxOf = ({ rows, columns }, leastInRow, leastInColumn) => {
    const across = extent(columns, leastInColumn, canvas.x);
    const down = extent(rows, leastInRow, canvas.y);
    return across && down ? { left: across[0], right: across[1], top: down[0], bottom: down[1] } : null;
  };
  return (bytes) => {
    const [bars, outline] = [counts(), counts()];
    for (let y = 0; y < canvas.height; y++)
      for (let x = 0; x < canvas.width; x++) {
        const i = ((canvas.y - box.y + y) * box.width + canvas.x - box.x + x) * 3;
        const [r, g, b] = [bytes[i], bytes[i + 1], bytes[i + 2]];
        const seen = isAccent(r, g, b) ? outline : barOf([r, g, b]) !== null ? bars : null;
        if (!seen) continue;
        seen.rows[y]++;
        seen.columns[x]++;
      }
    return {
      bars: boxOf(bars, 8, 8),
      outline: boxOf(outline, canvas.width / 4, canvas.height / 4),
    };
  };
}

// Whether two boxes of the screen lie within `kEdgePx` of each other on every side.
const sameBox = (a, b) =>
  a !== null &&
  b !== null &&
  ["left", "top", "right", "bottom"].every((side) => Math.abs(a[side] - b[side]) <= kEdgePx);

// The latest place the page reported for the programme's canvas on the stage.
function stageCoords(participant) {
  for (const { event, payload } of [...participant.core.received].reverse())
    if (event === "graphics-input" && payload.type === "elementResized" && payload.key?.canvasId === kMainCanvas)
      return payload.coords;
  return null;
}

// Where the stage draws the frame of a node whose rectangle on the canvas is
// `rect` (its screen box `canvas`): the rectangle in canvas units, times the
// stage's width over the canvas's, from the canvas's top left corner.
function frameOn(canvas, { topLeft, bottomRight }) {
  const scale = canvas.width / kCanvas.width;
  return {
    left: canvas.x + topLeft.x * scale,
    top: canvas.y + topLeft.y * scale,
    right: canvas.x + bottomRight.x * scale,
    bottom: canvas.y + bottomRight.y * scale,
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
    ({ service, host } = await startAlone("host"));
  });

  after(async () => {
    pages?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
    await endAlone({ service, host }, "previews-program.txt", [barsWindow]);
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

  // The first studio event since `since` (an index of the actions) that
  // `where` picks.
  const studioSince = (since, where) =>
    host.core.action("studioState", 60_000, (e) => host.core.actions.indexOf(e) >= since && where(e));
  // The program's own colour bars camera, not another client's of that name.
  const isBarsCamera = (s) =>
    s.type === "devices" && s.video?.deviceName === kColourBarsCamera && s.clientId === host.keys.clientId;

  const addBarsCamera = () =>
    host.core.call("add_extra_camera_source", {
      args: { deviceName: kColourBarsCamera, videoConstraints: { width: 320, height: 240, framerate: 30 } },
    });

  // The frames of the programme's box on the stage as they are drawn, read
  // by `stageReader`; `failed(what, from)` makes the error of a wait that
  // failed, with the last frames' readings since `from`, and keeps the last.
  const watchStage = (name) => {
    const canvas = screenBox(host.window, stageCoords(host));
    // Whole groups of four pixels a row.
    const box = { ...canvas, width: Math.ceil(canvas.width / 4) * 4 };
    assert.ok(box.x + box.width <= screenSize.width, JSON.stringify(box));
    const screen = watchScreen(host.xvfb.display, box, stageReader(box, canvas), { framerate: 10 });
    const failed = (what, from) => async (error) => {
      await screen.keep(`${name}-failed`);
      const seen = screen.frames.slice(Math.max(from, screen.frames.length - 5));
      throw new Error(
        `${name}: ${what} (${error.message}); the last frames showed ` +
          seen.map(({ bars, outline }) => JSON.stringify({ bars, outline })).join(", "),
      );
    };
    return { screen, canvas, failed };
  };

  // The stage once `step` (a command as the page sends it) is done, in the
  // first studio event after it that has the colour bars camera's node with
  // a rectangle and that `where` (given the event and the node) accepts. The
  // user selects the node, as a click on its frame does: the stage outlines
  // it where that rectangle lies on the programme. With the node unselected
  // again, the programme shows the bars over the whole outline and nowhere
  // else on it, a few frames in a row (a layout's change first moves the
  // picture into its slot). Answers the camera's entry of the event.
  const seeBarsInOutline = async (name, step, where) => {
    const since = host.core.actions.length;
    const asked = await step();
    assert.equal(asked.ok, true, JSON.stringify(asked));
    const isShown = (e) => (n) => isBarsCamera(n.source) && n.rect && where(e, n);
    const event = await studioSince(since, (e) => e.activeSourceNodes.some(isShown(e)));
    const camera = event.activeSourceNodes.find(isShown(event));
    const { screen, canvas, failed } = watchStage(name);
    const frame = frameOn(canvas, camera.rect);
    try {
      let from = screen.frames.length;
      await selectNode(camera.node.id);
      const outlined = await screen
        .settled((f) => sameBox(f.outline, frame), { from, count: 3 })
        .catch(failed(`no outline round the camera's frame at ${JSON.stringify(frame)}`, from));
      const { outline } = screen.frames[outlined];
      from = screen.frames.length;
      await selectNode(null);
      await screen
        .settled((f) => f.outline === null && sameBox(f.bars, outline), { from, count: 3, timeoutMs: 60_000 })
        .catch(failed(`the bars were not drawn over the outline at ${JSON.stringify(outline)} alone`, from));
      await screen.keep(name);
    } finally {
      await screen.close();
    }
    return camera;
  };

  // The user's studio as it comes: its dynamic scene on the programme, whose
  // layout gives the camera a slot, its picture cut to the slot's shape. The
  // user adds the camera, then picks a layout whose slot leaves the canvas
  // around it.
  describe("on the stage of the studio's dynamic scene", () => {
    let nodeId, ballId;
    const steps = [
      { layout: "solo", step: addBarsCamera, slot: { x: 0, y: 0, width: 1920, height: 1080 } },
      {
        layout: "soloMargin",
        step: () => host.core.call("set_layout", { layoutName: "soloMargin" }),
        slot: { x: 288, y: 162, width: 1344, height: 756 },
      },
    ];
    for (const { layout, step, slot } of steps) {
      it(`draws the camera inside its outline in the ${layout} layout, its slot`, async (t) => {
        if (!host) return t.skip();
        const inLayout = (e) =>
          Object.values(e.studio.graph.sources).some((s) => s.type === "layout" && s.name === layout);
        const { node, rect } = await seeBarsInOutline(`previews-stage-${layout}`, step, inLayout);
        nodeId = node.id;
        const outline = { x: rect.topLeft.x, y: rect.topLeft.y, width: rect.width, height: rect.height };
        for (const side of Object.keys(slot))
          assert.ok(Math.abs(outline[side] - slot[side]) < 0.5, `${JSON.stringify(rect)} for ${JSON.stringify(slot)}`);
      });
    }

    // The camera has a card of its own in the sources panel, with its
    // picture, in whichever layout; the layout, chosen with the layout
    // picker, has none.
    it("shows the camera's card with its picture in the sources panel, and no card for the layout", async (t) => {
      if (!nodeId) return t.skip();
      await seeBars(host, () => cardCoords(host, nodeId), "previews-dynamic-card");
      const { graph } = host.core.actions.findLast((a) => a.type === "studioState").studio;
      const layoutNodes = Object.values(graph.nodes).filter((n) => graph.sources[n.sourceId]?.type === "layout");
      assert.ok(layoutNodes.length > 0, JSON.stringify(graph.nodes));
      for (const layout of layoutNodes) assert.equal(cardCoords(host, layout.id), null, layout.id);
    });

    // A second camera in the layout's one slot: one of the two is drawn
    // there, the other not at all. Only the one drawn has an outline: with
    // it selected, the stage outlines its slot; with the other selected, the
    // stage shows no outline anywhere.
    it("outlines only the camera the layout has a place for when two share its slot", async (t) => {
      if (!nodeId) return t.skip();
      const since = host.core.actions.length;
      const added = await host.core.call("add_extra_camera_source", {
        args: { deviceName: kBallCamera, videoConstraints: { width: 320, height: 240, framerate: 30 } },
      });
      assert.equal(added.ok, true, JSON.stringify(added));
      const isCamera = (n) => n.source.type === "devices" && n.source.clientId === host.keys.clientId;
      const event = await studioSince(
        since,
        (e) =>
          e.activeSourceNodes.filter(isCamera).length === 2 && e.activeSourceNodes.some((n) => isCamera(n) && n.rect),
      );
      const cameras = event.activeSourceNodes.filter(isCamera);
      ballId = cameras.find((n) => n.source.video?.deviceName === kBallCamera).node.id;
      // The layout hands its slot to the camera it visits first, the one of
      // the higher sort order.
      const [placed, left] = cameras.sort((a, b) => b.node.sortOrder - a.node.sortOrder);
      const { screen, canvas, failed } = watchStage("previews-stage-left-out");
      try {
        let from = screen.frames.length;
        await selectNode(placed.node.id);
        const slot = frameOn(canvas, placed.rect);
        await screen
          .settled((f) => sameBox(f.outline, slot), { from, count: 3 })
          .catch(failed(`no outline round the slot at ${JSON.stringify(slot)}`, from));
        // Once the outline of the camera drawn is gone, the stage shows the
        // other one's selected.
        from = screen.frames.length;
        await selectNode(left.node.id);
        await screen
          .settled((f) => f.outline === null, { from, count: 3 })
          .catch(failed("an outline round the camera the layout leaves out", from));
        await selectNode(null);
      } finally {
        await screen.close();
      }
    });

    after(async () => {
      for (const id of [ballId, nodeId].filter(Boolean)) {
        const since = host.core.actions.length;
        const removed = await host.core.call("remove_node", { id });
        assert.equal(removed.ok, true, JSON.stringify(removed));
        await studioSince(since, (e) => !(id in e.studio.graph.nodes));
      }
    });
  });

  const cases = [
    {
      kind: "camera",
      add: addBarsCamera,
      isSource: isBarsCamera,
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

  describe("in a plain scene", () => {
    let plainId;
    before(async () => {
      if (!host) return;
      const added = await host.core.call("add_scene", { name: "Plain", dynamic: false });
      assert.equal(added.ok, true, JSON.stringify(added));
      const withScene = await host.core.action("studioState", 60_000, (e) => sceneNamed(e, "Plain"));
      plainId = sceneNamed(withScene, "Plain").id;
      const selected = await host.core.call("select_scene", { id: plainId });
      assert.equal(selected.ok, true, JSON.stringify(selected));
    });

    // The camera stands in the scene itself, fitted into the canvas with
    // black beside it.
    it("draws a camera inside its outline on the stage", async (t) => {
      if (!host) return t.skip();
      const { node } = await seeBarsInOutline(
        "previews-stage-plain",
        addBarsCamera,
        (e, n) => e.studio.settings.activeSceneId === plainId && n.node.parentSourceId === plainId,
      );
      const since = host.core.actions.length;
      const removed = await host.core.call("remove_node", { id: node.id });
      assert.equal(removed.ok, true, JSON.stringify(removed));
      await studioSince(since, (e) => !(node.id in e.studio.graph.nodes));
    });

    for (const { kind, add, isSource, rows } of cases) {
      it(`shows a ${kind}'s picture on its card and in the inspector's preview box`, async (t) => {
        if (!host) return t.skip();
        const since = host.core.actions.length;
        const added = await add();
        assert.equal(added.ok, true, JSON.stringify(added));
        const event = await studioSince(since, (e) =>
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
        const removing = host.core.actions.length;
        const removed = await host.core.call("remove_node", { id: node.id });
        assert.equal(removed.ok, true, JSON.stringify(removed));
        await studioSince(removing, (e) => !(node.id in e.studio.graph.nodes));
      });
    }
  });
});
