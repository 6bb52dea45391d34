// A new user's first steps in the program's own window, the keyboard and the
// mouse driven through its X server (xdotool) as a person's would: the
// program signed in and joined to the local service's studio, read back by
// its studio and the pixels of its window.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { captureScreen, cardCoords, delay, endAlone, screenBoxOf, startAlone, studioOf } from "./duo-support.mjs";
import { requirements, screenCapture } from "./support.mjs";

const run = promisify(execFile);

// Where the browser-source dialog, centred in the window, has its parts:
// offsets from the window's centre.
const kDialog = {
  url: { dx: -65, dy: -32 },
  add: { dx: 0, dy: 92 },
  panel: { dx: 150, dy: 0 },
  // Where its title's white letters stand.
  title: { dx: -185, dy: -84, width: 150, height: 16 },
};

// The suite types and clicks with xdotool and reads the words the window
// shows with tesseract.
function hasTools(t) {
  for (const tool of ["xdotool", "tesseract"]) {
    if (process.env.PATH?.split(":").some((folder) => existsSync(join(folder, tool)))) continue;
    if (process.env.QUILLMOOR_TEST_NO_X === "1" && process.env.CI !== "true") {
      t.skip(`missing ${tool}`);
      return false;
    }
    throw new Error(`Missing ${tool} (scripts/install-deps.sh installs it)`);
  }
  return true;
}

// A loopback port nothing listens on: bound, then let go.
const closedPort = () =>
  new Promise((done) => {
    const server = createTcpServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });

describe("a new user's first steps in the program's window", { timeout: 540_000 }, () => {
  let service, host;
  const xdotool = (...args) => run("xdotool", args, { env: { ...process.env, DISPLAY: host.xvfb.display } });
  const at = ({ dx, dy }) => ({
    x: Math.round(host.window.x + host.window.width / 2 + dx),
    y: Math.round(host.window.y + host.window.height / 2 + dy),
  });
  const click = ({ x, y }) => xdotool("mousemove", "--sync", String(x), String(y), "click", "1");
  const lumaAt = async (point) =>
    (await captureScreen(host.xvfb.display, { box: { ...point, width: 1, height: 1 } })).luma(0, 0);
  // Waits until the screen at `point` shows what `where` (given the pixel's
  // luma) accepts, a few looks in a row.
  const seeAt = async (point, where, what, timeoutMs = 60_000) => {
    const deadline = Date.now() + timeoutMs;
    let inRow = 0;
    let last;
    while (inRow < 3) {
      last = await lumaAt(point);
      inRow = where(last) ? inRow + 1 : 0;
      if (Date.now() > deadline) {
        await captureScreen(host.xvfb.display, { name: "first-steps-failed" });
        assert.fail(`${what}: the screen at ${JSON.stringify(point)} showed luma ${last}`);
      }
    }
  };

  // The words the screen shows in `box`, as tesseract reads them from a
  // picture of it enlarged four times (the interface's small type is a few
  // pixels high).
  const readScreen = async (box) => {
    const folder = mkdtempSync(join(tmpdir(), "quillmoor-words-"));
    const picture = join(folder, "words.png");
    try {
      await run(
        "gst-launch-1.0",
        [
          "-q",
          ...screenCapture(host.xvfb.display, box, ["num-buffers=1"]),
          "!",
          "videoconvert",
          "!",
          "videoscale",
          "method=lanczos",
          "!",
          `video/x-raw,format=GRAY8,width=${box.width * 4},height=${box.height * 4}`,
          "!",
          "pngenc",
          "!",
          "filesink",
          `location=${picture}`,
        ],
        { timeout: 30_000 },
      );
      // One thread: its OpenMP threads spin, and on a busy machine one
      // reading takes minutes with them.
      const { stdout } = await run("tesseract", [picture, "-", "--psm", "6"], {
        timeout: 60_000,
        env: { ...process.env, OMP_THREAD_LIMIT: "1" },
      });
      return stdout.replace(/\s+/g, " ").trim();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  };
  // Waits until the sources panel's card of `nodeId` reads as `reads`
  // accepts, as read off the screen: its row right of its preview (which
  // shows the page), from there to the panel's edge, and the two lines
  // under the row. Answers what it read.
  const readCard = async (nodeId, reads, what, timeoutMs = 60_000) => {
    let last = "";
    for (const deadline = Date.now() + timeoutMs; ; await delay(500)) {
      const coords = cardCoords(host, nodeId);
      if (coords) {
        const scale = host.window.height / coords.viewport.height;
        const { canvasBox, panelBox } = coords;
        const right = panelBox ? panelBox.x + panelBox.width : canvasBox.x + 400;
        const onScreen = ({ x, y, width, height }) => ({
          x: Math.round(host.window.x + x * scale),
          y: Math.round(host.window.y + y * scale),
          width: Math.round(width * scale),
          height: Math.round(height * scale),
        });
        const row = { x: canvasBox.x + canvasBox.width + 2, y: canvasBox.y - 2, height: canvasBox.height + 4 };
        const under = { x: canvasBox.x, y: canvasBox.y + canvasBox.height + 2, height: 32 };
        const words = [];
        for (const part of [row, under]) words.push(await readScreen(onScreen({ ...part, width: right - part.x })));
        last = words.join(" ").trim();
        if (reads(last)) return last;
      }
      if (Date.now() > deadline) {
        await captureScreen(host.xvfb.display, { name: "first-steps-card-failed" });
        assert.fail(`${what}: the card of ${nodeId} reads "${last}"`);
      }
    }
  };
  // Opens the browser-source dialog, types `address` into it as fast as the
  // X server takes keys, and clicks Add at once; answers the luma the
  // dialog's panel showed.
  const typePageAddress = async (address) => {
    const shown = await host.core.call("plugin:event|emit", {
      event: "modal_event",
      payload: JSON.stringify({ type: "show", props: { kind: "addBrowserSource" } }),
    });
    assert.equal(shown.ok, true, JSON.stringify(shown));
    // The dialog's title over what the stage showed there (the stage's own
    // dark ground until the engine's first frame, then what it draws).
    const title = { ...at(kDialog.title), width: kDialog.title.width, height: kDialog.title.height };
    for (const deadline = Date.now() + 60_000; ; await delay(200)) {
      const screen = await captureScreen(host.xvfb.display, { box: title });
      let white = 0;
      for (let y = 0; y < title.height; y++) for (let x = 0; x < title.width; x++) if (screen.luma(x, y) > 200) white++;
      if (white >= 20) break;
      if (Date.now() > deadline) {
        await captureScreen(host.xvfb.display, { name: "first-steps-failed" });
        assert.fail(`no browser-source dialog: ${white} white pixels at its title's place ${JSON.stringify(title)}`);
      }
    }
    const panel = await lumaAt(at(kDialog.panel));
    await click(at(kDialog.url));
    await xdotool("type", "--delay", "1", address);
    await click(at(kDialog.add));
    return panel;
  };
  // The page source the studio holds for `address` and its node, once it does.
  const pageSourceOf = async (address, timeoutMs = 30_000) => {
    for (const deadline = Date.now() + timeoutMs; ; await delay(200)) {
      const { studio } = await studioOf(host);
      const source = Object.values(studio.graph.sources).find((s) => s.type === "browser" && s.url === address);
      const node = source && Object.values(studio.graph.nodes).find((n) => n.sourceId === source.id);
      if (node) return { source, node };
      assert.ok(Date.now() < deadline, `no page source of ${address} in ${JSON.stringify(studio.graph.sources)}`);
    }
  };

  // Adds a source with `command` and answers its entry among the active
  // source nodes of the first studio event that has one of `type`
  // (with a rectangle when `placed`).
  const addSource = async (command, args, type, { placed = false } = {}) => {
    const since = host.core.actions.length;
    const added = await host.core.call(command, args);
    assert.equal(added.ok, true, JSON.stringify(added));
    const isIt = (n) => n.source.type === type && (!placed || n.rect);
    const event = await host.core.action(
      "studioState",
      60_000,
      (e) => host.core.actions.indexOf(e) >= since && e.activeSourceNodes.some(isIt),
    );
    return event.activeSourceNodes.find(isIt);
  };
  // Selects the node as a click on its card does (another window of the
  // interface tells the page); answers once its inspector's preview box is
  // laid out, with the box the page reports.
  const select = async (nodeId) => {
    const selected = await host.core.call("plugin:event|emit", {
      event: "quillmoor://cross-window-action",
      payload: JSON.stringify({ type: "studio/nodeSelected", payload: nodeId, exclude: "first-steps" }),
    });
    assert.equal(selected.ok, true, JSON.stringify(selected));
    return host.core.nextEvent(
      "graphics-input",
      60_000,
      (p) => p.type === "inspectorPreviewUpdated" && p.nodeId === nodeId && p.coords,
    );
  };
  // Where the page's preview box lies on the screen.
  const previewOnScreen = ({ viewport, canvasBox }) => {
    const scale = host.window.height / viewport.height;
    return {
      x: Math.round(host.window.x + canvasBox.x * scale),
      y: Math.round(host.window.y + canvasBox.y * scale),
      width: Math.round(canvasBox.width * scale),
      height: Math.round(canvasBox.height * scale),
    };
  };

  before(async (t) => {
    if (!requirements(t) || !hasTools(t)) return;
    ({ service, host } = await startAlone("host"));
  });

  after(() => endAlone({ service, host }, "first-steps-program.txt"));

  // Typed as fast as the X server takes keys, and Add clicked at once: the
  // page still has keys to take when the click comes, and a click that
  // overtook them submitted a part of the address ("http").
  it("adds the page whose address the user typed before clicking Add", async (t) => {
    if (!host) return t.skip();
    const addresses = ["http://127.0.0.1:8099/", "http://localhost:8099/overlay.html?scene=2", "https://example.org/a"];
    for (const address of addresses) {
      const panel = await typePageAddress(address);
      let urls;
      for (const deadline = Date.now() + 30_000; Date.now() < deadline; await delay(200)) {
        const { studio } = await studioOf(host);
        urls = Object.values(studio.graph.sources)
          .filter((s) => s.type === "browser")
          .map((s) => s.url);
        if (urls.length > addresses.indexOf(address)) break;
      }
      await captureScreen(host.xvfb.display, { name: `first-steps-typed-${addresses.indexOf(address)}` });
      assert.ok(urls.includes(address), `typed ${address}, the studio has ${JSON.stringify(urls)}`);
      // The dialog went with the click.
      await seeAt(at(kDialog.panel), (luma) => Math.abs(luma - panel) > 8, "the closed dialog's place");
    }
  });

  // A page source whose page does not load says why on its card, in words
  // the window shows: nothing listens at its address, or its server answers
  // with an error. Once its address is one that loads, the card says no
  // more than the source's name.
  it("says on a page source's card why its page did not load, until it loads", async (t) => {
    if (!host) return t.skip();
    const server = createServer((request, response) => {
      const loads = request.url === "/loads";
      response.writeHead(loads ? 200 : 404, { "Content-Type": "text/html" });
      response.end(loads ? "<!doctype html><body style='background:#3050e0'>" : "<!doctype html><p>Not here</p>");
    });
    await new Promise((done) => server.listen(0, "127.0.0.1", done));
    const served = `http://127.0.0.1:${server.address().port}`;
    try {
      const cases = [
        { address: `http://127.0.0.1:${await closedPort()}/`, reads: /The page did not load: .*(refused|connect)/i },
        { address: `${served}/missing`, reads: /The page did not load: The server answered HTTP 404/ },
      ];
      let missing;
      for (const [index, { address, reads }] of cases.entries()) {
        await typePageAddress(address);
        const { source, node } = await pageSourceOf(address);
        await readCard(node.id, (words) => reads.test(words), `the card of ${address}`);
        await captureScreen(host.xvfb.display, { name: `first-steps-page-did-not-load-${index}` });
        missing = { source, node };
      }
      const loaded = await host.core.call("set_browser_url", { id: missing.source.id, url: `${served}/loads` });
      assert.equal(loaded.ok, true, JSON.stringify(loaded));
      // Its name (the address it was first given) and nothing more.
      await readCard(
        missing.node.id,
        (words) => /http/.test(words) && !/did not load/i.test(words),
        "the card of the page that loads",
      );
      await captureScreen(host.xvfb.display, { name: "first-steps-page-loaded" });
    } finally {
      server.close();
    }
  });

  // The user's own camera selected: its inspector shows every tab, the last
  // one ("Virtual Background") too, inside the window: nothing of it runs
  // over the window's right edge, where the inspector's column ends.
  it("shows the camera inspector's tabs inside its column", async (t) => {
    if (!host) return t.skip();
    const camera = await addSource(
      "add_extra_camera_source",
      { args: { deviceName: "Quillmoor Test Camera", videoConstraints: { width: 320, height: 240, framerate: 30 } } },
      "devices",
    );
    const { coords } = await select(camera.node.id);
    // The tabs stand below the preview box, in one row or more. Once the
    // band under it shows them at its left, the same band along the
    // window's last columns shows the panel alone: no tab's border or label
    // runs over the edge.
    const scale = host.window.height / coords.viewport.height;
    const rows = {
      y: Math.round(host.window.y + (coords.canvasBox.y + coords.canvasBox.height) * scale) + 4,
      height: Math.round(100 * scale),
    };
    const spreadOf = async (box) => {
      const screen = await captureScreen(host.xvfb.display, { box });
      const lumas = [];
      for (let y = 0; y < box.height; y++) for (let x = 0; x < box.width; x++) lumas.push(screen.luma(x, y));
      return Math.max(...lumas) - Math.min(...lumas);
    };
    // The inspector is shown once its preview box shows the camera's ball.
    const preview = previewOnScreen(coords);
    for (const deadline = Date.now() + 60_000; ; await delay(200)) {
      const screen = await captureScreen(host.xvfb.display, { box: preview });
      let bright = 0;
      for (let y = 0; y < preview.height; y += 2)
        for (let x = 0; x < preview.width; x += 2) if (screen.luma(x, y) > 200) bright++;
      if (bright > 20) break;
      assert.ok(Date.now() < deadline, `no camera in the inspector's preview at ${JSON.stringify(preview)}`);
    }
    const edge = { ...rows, x: host.window.x + host.window.width - 8, width: 8 };
    const spread = await spreadOf(edge);
    if (spread >= 12) await captureScreen(host.xvfb.display, { name: "first-steps-camera-inspector-failed" });
    assert.ok(
      spread < 12,
      `the inspector's tabs run over the window's edge at ${JSON.stringify(edge)} (luma spread ${spread})`,
    );
    await captureScreen(host.xvfb.display, { name: "first-steps-camera-inspector" });
  });

  // A 400 x 200 picture fits inside the 1920 x 1080 canvas with its own
  // aspect: 1920 x 960, centred, the canvas's top and bottom 60 units left
  // to what lies beneath, as the program's window draws it.
  it("draws an added 400 x 200 picture fitted inside the canvas, not stretched over it", async (t) => {
    if (!host) return t.skip();
    const image = join(host.home, "wide red.png");
    await run("gst-launch-1.0", [
      "-q",
      "videotestsrc",
      "num-buffers=1",
      "pattern=solid-color",
      "foreground-color=0xffff0000",
      "!",
      "video/x-raw,width=400,height=200",
      "!",
      "pngenc",
      "!",
      "filesink",
      `location=${image}`,
    ]);
    const teamId = Object.keys((await service.control("state")).subscriptions)
      .find((key) => key.startsWith("team:"))
      ?.slice(5);
    const { rect } = await addSource("add_image_source", { filePath: image, teamId }, "image", { placed: true });
    assert.deepEqual(
      [rect.topLeft.x, rect.topLeft.y, rect.width, rect.height].map((v) => Math.round(v) + 0),
      [0, 60, 1920, 960],
      JSON.stringify(rect),
    );
    // Canvas units to the screen, through where the page shows the canvas.
    const { canvasBox } = host.canvas;
    const onScreen = (cx, cy) => ({
      x: Math.round(host.window.x + canvasBox.x + (cx * canvasBox.width) / 1920),
      y: Math.round(host.window.y + canvasBox.y + (cy * canvasBox.height) / 1080),
    });
    const red = (point) =>
      captureScreen(host.xvfb.display, { box: { ...point, width: 1, height: 1 } }).then((screen) => {
        const [r, g, b] = screen.at(0, 0);
        return r > 180 && g < 80 && b < 80;
      });
    const inside = [onScreen(960, 540), onScreen(100, 120), onScreen(1820, 960)];
    const outside = [onScreen(960, 20), onScreen(960, 1060)];
    for (const deadline = Date.now() + 60_000; ; await delay(200)) {
      const found = await Promise.all(inside.map(red));
      if (found.every(Boolean)) break;
      if (Date.now() > deadline) {
        await captureScreen(host.xvfb.display, { name: "first-steps-image-failed" });
        assert.fail(`the picture is not drawn at ${JSON.stringify(inside)}: ${found}`);
      }
    }
    const beyond = await Promise.all(outside.map(red));
    await captureScreen(host.xvfb.display, { name: "first-steps-image" });
    assert.deepEqual(beyond, [false, false], `the picture runs over the canvas's top and bottom bands`);
  });

  // A text's inspector shows the whole text in its preview box, fitted to
  // the box: every letter, across most of its width.
  it("shows the whole text in its inspector's preview", async (t) => {
    if (!host) return t.skip();
    const text = await addSource(
      "add_text_source",
      { args: { text: "Hello world", fontSize: 100, fontColor: [1, 1, 1, 1] } },
      "text",
    );
    const { coords } = await select(text.node.id);
    const box = previewOnScreen(coords);
    // The columns of the box where the white letters show.
    let seen;
    for (const deadline = Date.now() + 60_000; ; await delay(200)) {
      const screen = await captureScreen(host.xvfb.display, { box });
      const columns = [];
      for (let x = 0; x < box.width; x++) {
        let lit = false;
        for (let y = 0; y < box.height && !lit; y++) lit = screen.luma(x, y) > 200;
        if (lit) columns.push(x);
      }
      seen = columns.length ? { from: columns[0], to: columns.at(-1), lit: columns.length } : null;
      if (seen && seen.to - seen.from > box.width * 0.8) break;
      if (Date.now() > deadline) {
        await captureScreen(host.xvfb.display, { name: "first-steps-text-preview-failed" });
        assert.fail(`the preview at ${JSON.stringify(box)} shows the text over ${JSON.stringify(seen)}`);
      }
    }
    await captureScreen(host.xvfb.display, { name: "first-steps-text-preview" });
  });

  // A text the user puts into a scene, and that scene into another: the
  // window shows the text in the outer scene as it shows it in its own,
  // pixel for pixel, its rounded corners cutting the text as a whole.
  it("draws a text inside a nested scene as it draws it in its own scene", async (t) => {
    if (!host) return t.skip();
    const call = async (command, args) => {
      const answer = await host.core.call(command, args);
      assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
    };
    const sceneNamed = async (name) => {
      for (const deadline = Date.now() + 30_000; ; await delay(200)) {
        const { studio } = await studioOf(host);
        const scene = Object.values(studio.graph.sources).find((s) => s.type === "scene" && s.name === name);
        if (scene) return scene;
        assert.ok(Date.now() < deadline, `no scene "${name}"`);
      }
    };
    await call("add_scene", { name: "The text's own", dynamic: false });
    await call("add_scene", { name: "Around the text", dynamic: false });
    const inner = await sceneNamed("The text's own");
    const outer = await sceneNamed("Around the text");
    await call("select_scene", { id: inner.id });
    const text = await addSource(
      "add_text_source",
      { args: { text: "Inside", fontSize: 200, fontColor: [1, 0.3, 0.2, 1] } },
      "text",
      { placed: true },
    );
    const radius = 90;
    await call("set_node_corner_radius", {
      id: text.node.id,
      cornerRadius: { topLeft: radius, topRight: radius, bottomRight: radius, bottomLeft: radius },
    });
    // The inside of the text's node as the window shows it, away from its
    // edges, where the stage outlines a node under the pointer or selected.
    const box = screenBoxOf(host, text.rect);
    const pixelsOf = (screen) => {
      const all = [];
      for (let y = 0; y < screen.height; y++) for (let x = 0; x < screen.width; x++) all.push(...screen.at(x, y));
      return all;
    };
    const inked = (pixels) => {
      let n = 0;
      for (let i = 0; i < pixels.length; i += 3) if (pixels[i] > 150 && pixels[i + 1] < 120) n++;
      return n;
    };
    const apart = (a, b) => {
      let n = 0;
      for (let i = 0; i < a.length; i += 3) if ([0, 1, 2].some((c) => Math.abs(a[i + c] - b[i + c]) > 3)) n++;
      return n;
    };
    // What the window shows there once it holds still and `accept` takes it;
    // `what` says what was wanted of the last look.
    const settled = async (accept, what) => {
      let previous = null;
      let last = null;
      for (const deadline = Date.now() + 60_000; ; await delay(200)) {
        last = pixelsOf(await captureScreen(host.xvfb.display, { box }));
        if (previous && apart(previous, last) === 0 && accept(last)) return last;
        previous = last;
        if (Date.now() > deadline) {
          await captureScreen(host.xvfb.display, { name: "first-steps-nested-text-failed" });
          assert.fail(`${what(last)}: ${inked(last)} pixels of the text's colour at ${JSON.stringify(box)}`);
        }
      }
    };
    const direct = await settled(
      (pixels) => inked(pixels) > 200,
      () => "the text in its own scene",
    );
    await captureScreen(host.xvfb.display, { name: "first-steps-text-in-its-scene" });

    await call("select_scene", { id: outer.id });
    await call("add_nested_scene_source", { sceneId: inner.id });
    await settled(
      (pixels) => apart(pixels, direct) === 0,
      (pixels) =>
        `the text inside the nested scene, ${apart(pixels, direct)} pixels apart from the text in its own scene`,
    );
    await captureScreen(host.xvfb.display, { name: "first-steps-text-in-a-nested-scene" });
  });
});
