// The studio's stage and sources panel in Chromium against the real program
// (loopback transport) and the local stand-in of the service: every edit is
// a command on the page's socket, and the page shows it only once the
// program's studio event brings it back.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  connectLoopback,
  openInterface,
  requirements,
  screenshot,
  signInThroughBrowser,
  startAll,
  stopAll,
  writeArtefact,
} from "./support.mjs";

// What crosses the page's loopback socket: the commands it sends and the
// studio events it receives, with a wait for the first one that matches.
function watchSocket(page) {
  const seen = { commands: [], studioEvents: [] };
  const waiters = new Set();
  const notify = () => waiters.forEach((check) => check());
  const parse = (payload) => {
    try {
      return JSON.parse(String(payload));
    } catch {
      return null;
    }
  };
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      const message = parse(payload);
      if (!Array.isArray(message)) return;
      const [, command, args] = message;
      seen.commands.push({ command, args: typeof args === "string" ? JSON.parse(args) : args });
      notify();
    });
    socket.on("framereceived", ({ payload }) => {
      const message = parse(payload);
      if (message?.event !== "studio_event") return;
      seen.studioEvents.push(message.payload);
      notify();
    });
  });
  const waitFor = (list, match, what, from = 0, timeoutMs = 30_000) =>
    new Promise((done, fail) => {
      const check = () => {
        const found = seen[list].slice(from).find(match);
        if (!found) return;
        waiters.delete(check);
        clearTimeout(timer);
        done(found);
      };
      const timer = setTimeout(
        () => (
          waiters.delete(check),
          fail(new Error(`no ${what}; commands: ${seen.commands.map((c) => c.command).join(", ")}`))
        ),
        timeoutMs,
      );
      waiters.add(check);
      check();
    });
  return {
    seen,
    // The first match sent (or received) from the `from`-th on.
    command: (name, match = () => true, from = 0) =>
      waitFor("commands", (c) => c.command === name && match(c.args), `${name} command`, from),
    studioEvent: (match, what) => waitFor("studioEvents", match, what),
  };
}

const nodeOf = (event, id) => event.studio.graph.nodes[id];
// The program keeps 32-bit floats: a position comes back within a thousandth.
const near = (a, b) => Math.abs(a - b) < 1e-3;

describe("the studio's stage in a browser", { timeout: 540_000 }, () => {
  let xvfb, service, program, browser, page, socket;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ xvfb, service, program, browser } = await startAll());
    page = await openInterface(browser, program, service);
    socket = watchSocket(page);
    await page.waitForURL("**/login");
    await signInThroughBrowser(page, program, 0);
  });

  after(async () => {
    if (page) await writeArtefact("console-stage.txt", page.consoleLines.join("\n")).catch(() => undefined);
    if (socket?.seen.studioEvents.length)
      await writeArtefact(
        "stage-last-studio-event.json",
        JSON.stringify(socket.seen.studioEvents.at(-1), null, 1),
      ).catch(() => undefined);
    const status = await stopAll({ xvfb, service, program, browser });
    if (program) assert.equal(status, 0, program.output.slice(-4000));
  });

  // Selects the first text source by its card; answers its node and one of its frame's handles.
  const selectText = async (handleClass) => {
    const card = page.getByTestId("source-card").filter({ hasText: "Text" }).first();
    const nodeId = await card.getAttribute("data-node-id");
    await card.locator(".source-name").click();
    const handle = page.locator(`[data-testid=stage-frame][data-node-id="${nodeId}"] ${handleClass}`);
    await handle.waitFor();
    return { nodeId, handle };
  };
  // Drags a handle by (dx, dy) pixels; answers the node as the last studio
  // event showed it and where the drag's commands start.
  const dragHandle = async (handle, nodeId, dx, dy, shift = false) => {
    const from = socket.seen.commands.length;
    const { rect, node } = socket.seen.studioEvents.at(-1).activeSourceNodes.find((a) => a.node.id === nodeId);
    const box = await handle.boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    if (shift) await page.keyboard.down("Shift");
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y + dy, { steps: 5 });
    await page.mouse.up();
    if (shift) await page.keyboard.up("Shift");
    return { from, rect, node };
  };

  const addText = async () => {
    await page.getByTestId("sources-panel").getByRole("button", { name: "Add source" }).click();
    const menu = page.getByRole("dialog", { name: "Add source" });
    await menu.getByRole("menuitem", { name: "Text" }).click();
    await menu.waitFor({ state: "detached" });
  };

  it("moves a dragged node by the travel over the stage's scale, once the program's studio event says so", async (t) => {
    if (!program) return t.skip();
    await addText();
    const frame = page.getByTestId("stage-frame").first();
    await frame.waitFor();
    const nodeId = await frame.getAttribute("data-node-id");
    // The new source's card has a live preview, drawn by the engine beneath it.
    const previewed = await socket.command(
      "plugin:event|emit_to",
      (a) =>
        a.event === "graphics-input" &&
        JSON.parse(a.payload).type === "elementCreated" &&
        JSON.parse(a.payload).key.nodeId === nodeId,
    );
    assert.equal(JSON.parse(previewed.args.payload).key.canvasId, "sourcesPanel");

    // A stage 960 pixels wide: half the canvas's 1920 units.
    const canvas = page.locator("#main-canvas");
    const { width } = await canvas.boundingBox();
    await page.setViewportSize({ width: Math.round(1280 + 960 - width), height: 800 });
    await page.waitForFunction(
      () => Math.abs(document.getElementById("main-canvas").getBoundingClientRect().width - 960) < 0.5,
    );
    // The graphics engine hears where the canvas now lies, to draw the programme beneath it.
    const placed = await socket.command(
      "plugin:event|emit_to",
      (a) => a.event === "graphics-input" && JSON.parse(a.payload).coords?.canvasBox.width === 960,
    );
    const report = JSON.parse(placed.args.payload);
    assert.deepEqual(
      [report.type, report.key, placed.args.target],
      ["elementResized", { canvasId: "main-canvas" }, "main"],
    );
    const canvasBox = await canvas.boundingBox();
    assert.deepEqual(
      [report.coords.canvasBox.x, report.coords.canvasBox.y, report.coords.canvasBox.height],
      [canvasBox.x, canvasBox.y, canvasBox.height],
    );
    await socket.studioEvent((e) => nodeOf(e, nodeId), "the added node");
    const start = nodeOf(socket.seen.studioEvents.at(-1), nodeId).graphics;
    await page.waitForFunction((id) => {
      const box = document.querySelector(`[data-testid=stage-frame][data-node-id="${id}"]`)?.getBoundingClientRect();
      return box && box.width > 0;
    }, nodeId);
    const before = await frame.boundingBox();

    const x = before.x + before.width / 2;
    const y = before.y + before.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 96, y, { steps: 4 });
    await page.mouse.move(x + 192, y, { steps: 4 });
    await page.mouse.up();

    const moving = await socket.command("set_node_position", (a) => a.id === nodeId && a.finished === false);
    assert.equal(moving.args.y, start.y);
    const finished = await socket.command("set_node_position", (a) => a.id === nodeId && a.finished === true);
    assert.ok(near(finished.args.x, start.x + 384), JSON.stringify(finished.args));
    assert.ok(near(finished.args.y, start.y), JSON.stringify(finished.args));
    await socket.studioEvent((e) => near(nodeOf(e, nodeId)?.graphics.x ?? NaN, start.x + 384), "the moved node");
    await page.waitForFunction(
      ([id, left]) =>
        Math.abs(
          document.querySelector(`[data-testid=stage-frame][data-node-id="${id}"]`).getBoundingClientRect().x - left,
        ) < 1,
      [nodeId, before.x + 192],
    );
    await screenshot(page, "studio-stage");

    // The drag selected the node; a press and release 6 pixels apart on
    // empty stage space is a drag and keeps it, a click clears it.
    assert.match(await frame.getAttribute("class"), /selected/);
    const box = await canvas.boundingBox();
    const empty = { x: box.x + 8, y: box.y + 8 };
    await page.mouse.move(empty.x, empty.y);
    await page.mouse.down();
    await page.mouse.move(empty.x + 6, empty.y);
    await page.mouse.up();
    assert.match(await frame.getAttribute("class"), /selected/);
    await page.mouse.click(empty.x, empty.y);
    await page.waitForFunction(
      (id) => !document.querySelector(`[data-testid=stage-frame][data-node-id="${id}"]`).classList.contains("selected"),
      nodeId,
    );
  });

  it("scales from a corner about the opposite one: the aspect lock takes the larger factor, Shift frees the axes", async (t) => {
    if (!program) return t.skip();
    const { nodeId, handle } = await selectText(".stage-scale.bottomRight");
    const scaleBy = async (shift) => {
      const { from, rect, node } = await dragHandle(handle, nodeId, 100, 10, shift);
      const sent = await socket.command("set_node_scale", (a) => a.id === nodeId && a.finished === true, from);
      // 100 and 10 pixels on a stage at half scale: 200 and 20 canvas units.
      const factors = { x: (rect.width + 200) / rect.width, y: (rect.height + 20) / rect.height };
      return { args: sent.args, node: node.graphics, rect, factors };
    };

    const locked = await scaleBy(false);
    assert.equal(locked.node.lockAspectRatio, true);
    assert.ok(
      near(locked.args.originX, locked.rect.topLeft.x) && near(locked.args.originY, locked.rect.topLeft.y),
      JSON.stringify(locked),
    );
    assert.equal(locked.args.scaleX / locked.node.scaleX, locked.args.scaleY / locked.node.scaleY);
    assert.ok(
      Math.abs(locked.args.scaleX / locked.node.scaleX - Math.max(locked.factors.x, locked.factors.y)) < 0.01,
      JSON.stringify(locked),
    );
    await socket.studioEvent(
      (e) => e.activeSourceNodes.some((a) => a.node.id === nodeId && a.rect.width > locked.rect.width + 100),
      "the scaled node",
    );

    const free = await scaleBy(true);
    assert.ok(Math.abs(free.args.scaleX / free.node.scaleX - free.factors.x) < 0.01, JSON.stringify(free));
    assert.ok(Math.abs(free.args.scaleY / free.node.scaleY - free.factors.y) < 0.01, JSON.stringify(free));
    assert.notEqual(free.args.scaleX / free.node.scaleX, free.args.scaleY / free.node.scaleY);
    await screenshot(page, "studio-scaled");
  });

  it("reorders the sources by drag: the new order goes to the program and comes back in its studio event", async (t) => {
    if (!program) return t.skip();
    await addText();
    const cards = page.getByTestId("source-card");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=source-card]").length >= 2);
    const shownOrder = () => cards.evaluateAll((all) => all.map((card) => card.getAttribute("data-node-id")));
    const before = await shownOrder();
    const [first, second] = [cards.nth(0), cards.nth(1)];
    const top = await first.boundingBox();
    const moved = await second.boundingBox();

    // The second card (the lower sort order) goes above the first.
    await page.mouse.move(moved.x + 20, moved.y + moved.height / 2);
    await page.mouse.down();
    await page.mouse.move(top.x + 20, top.y + 4, { steps: 6 });
    await page.mouse.move(top.x + 20, top.y + 2);
    await page.mouse.up();

    const sent = await socket.command("set_node_sort_order", (a) => a.id === before[1]);
    const highest = nodeOf(socket.seen.studioEvents.at(-1), before[0]).sortOrder;
    assert.ok(sent.args.sortOrder > highest, `${sent.args.sortOrder} above ${highest}`);
    await socket.studioEvent((e) => nodeOf(e, before[1])?.sortOrder === sent.args.sortOrder, "the reordered node");
    await page.waitForFunction(([a, b]) => {
      const ids = [...document.querySelectorAll("[data-testid=source-card]")].map((card) =>
        card.getAttribute("data-node-id"),
      );
      return ids.indexOf(b) < ids.indexOf(a);
    }, before);
    assert.deepEqual((await shownOrder()).slice(0, 2), [before[1], before[0]]);
    await screenshot(page, "studio-sources-reordered");
  });

  it("pastes a copied node from the stage's menu and selects it; arrow keys nudge a focused frame, Delete removes it", async (t) => {
    if (!program) return t.skip();
    const card = page.getByTestId("source-card").filter({ hasText: "Text" }).first();
    const copiedId = await card.getAttribute("data-node-id");
    await card.getByRole("button", { name: /^Actions of / }).click();
    await card.getByRole("menuitem", { name: "Copy" }).click();

    const box = await page.locator("#main-canvas").boundingBox();
    const from = socket.seen.commands.length;
    await page.mouse.click(box.x + 8, box.y + 8, { button: "right" });
    await page.getByTestId("stage").getByRole("menuitem", { name: "Paste" }).click();
    const pasted = await socket.command("duplicate_source_node", (a) => a.nodeId === copiedId, from);
    const sceneId = socket.seen.studioEvents.at(-1).studio.settings.activeSceneId;
    assert.equal(pasted.args.parentSourceId, sceneId);
    // The copy is selected once the program answers with its identifier.
    const answered = await page.waitForFunction((copied) => {
      const id = document.querySelector("[data-testid=stage-frame].selected")?.getAttribute("data-node-id");
      return id && id !== copied ? id : null;
    }, copiedId);
    const newId = await answered.jsonValue();
    const selected = page.locator(`[data-testid=stage-frame][data-node-id="${newId}"]`);
    await socket.studioEvent((e) => nodeOf(e, newId), "the pasted node");

    const { x, y } = nodeOf(socket.seen.studioEvents.at(-1), newId).graphics;
    await selected.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowUp");
    await socket.command(
      "set_node_position",
      (a) => a.id === newId && a.x === x + 1 && a.y === y && a.finished === true,
      from,
    );
    // The second key counts from where the first sent the node, studio event or not.
    await socket.command("set_node_position", (a) => a.id === newId && a.x === x + 1 && a.y === y - 1, from);
    await socket.studioEvent(
      (e) => nodeOf(e, newId)?.graphics.x === x + 1 && nodeOf(e, newId)?.graphics.y === y - 1,
      "the nudged node",
    );
    await page.keyboard.press("Delete");
    await socket.command("remove_node", (a) => a.id === newId, from);
    await page.locator(`[data-testid=stage-frame][data-node-id="${newId}"]`).waitFor({ state: "detached" });
  });

  it("switches the dynamic scene's layout from the picker", async (t) => {
    if (!program) return t.skip();
    const picker = page.getByTestId("layout-picker");
    const current = await picker.locator("[aria-pressed=true]").textContent();
    const other = picker.locator("[aria-pressed=false]").first();
    const name = await other.textContent();
    assert.notEqual(name, current);
    const from = socket.seen.commands.length;
    await other.click();
    await socket.command("set_layout", (a) => a.layoutName === name, from);
    await picker.getByRole("button", { name, exact: true }).and(picker.locator("[aria-pressed=true]")).waitFor();
    await screenshot(page, "studio-layout");
  });

  it("rotates a node from a corner about the frame's centre", async (t) => {
    if (!program) return t.skip();
    const { nodeId, handle } = await selectText(".stage-rotate.topLeft");
    const { from, rect, node } = await dragHandle(handle, nodeId, 100, 0);
    const sent = await socket.command("set_node_rotation", (a) => a.id === nodeId && a.finished === true, from);
    // The handle's line from the centre, and the same line after 200 canvas units to the right.
    const centre = { x: (rect.topLeft.x + rect.bottomRight.x) / 2, y: (rect.topLeft.y + rect.bottomRight.y) / 2 };
    const a = { x: rect.topLeft.x - centre.x, y: rect.topLeft.y - centre.y };
    const b = { x: a.x + 200, y: a.y };
    const angle = (Math.atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y) * 180) / Math.PI;
    const expected = (((node.graphics.rotation + angle) % 360) + 360) % 360;
    assert.ok(Math.abs(sent.args.rotation - expected) < 0.5, `${sent.args.rotation} for ${expected}`);
    await socket.studioEvent(
      (e) => Math.abs((nodeOf(e, nodeId)?.graphics.rotation ?? NaN) - sent.args.rotation) < 1e-3,
      "the rotated node",
    );
    await screenshot(page, "studio-rotated");
  });

  it("offers the guest menu on a placeholder in a static scene and puts a new guest in its place", async (t) => {
    if (!program) return t.skip();
    const canvasBefore = await page.locator("#main-canvas").boundingBox();
    const core = await connectLoopback(program.endpoint);
    try {
      assert.equal((await core.call("add_scene", { name: "Static", dynamic: false })).ok, true);
      const event = await socket.studioEvent(
        (e) => Object.values(e.studio.graph.sources).some((s) => s.type === "scene" && s.name === "Static"),
        "the new scene",
      );
      const scene = Object.values(event.studio.graph.sources).find((s) => s.type === "scene" && s.name === "Static");
      assert.equal((await core.call("select_scene", { id: scene.id })).ok, true);
      await socket.studioEvent((e) => e.studio.settings.activeSceneId === scene.id, "the static scene selected");
    } finally {
      core.socket.close();
    }
    await page.getByTestId("layout-picker").waitFor({ state: "detached" });
    // Without the picker the canvas stays where the engine was told it is.
    assert.deepEqual(await page.locator("#main-canvas").boundingBox(), canvasBefore);

    await page.getByTestId("sources-panel").getByRole("button", { name: "Add source" }).click();
    await page.getByRole("dialog", { name: "Add source" }).getByRole("menuitem", { name: "Guest" }).click();
    const invite = page.getByRole("dialog", { name: "Invite Guest" });
    await invite.getByRole("button", { name: "Add" }).click();
    await invite.waitFor({ state: "detached" });
    const slot = page.getByTestId("stage-frame").filter({ hasText: "Guest placeholder" });
    await slot.waitFor();
    const placeholderId = Object.values(socket.seen.studioEvents.at(-1).studio.graph.sources).find(
      (s) => s.type === "placeholder",
    ).id;

    const from = socket.seen.commands.length;
    await slot.getByRole("button", { name: "Guest" }).click();
    const menu = page.getByRole("menu", { name: "Guest" });
    await menu.getByRole("menuitem", { name: "Copy Guest Link" }).waitFor();
    await screenshot(page, "studio-guest-menu");
    await menu.getByRole("menuitem", { name: "Assign new guest" }).click();
    const assigned = await socket.command("assign_source_to_new_placeholder", () => true, from);
    const sceneId = socket.seen.studioEvents.at(-1).studio.settings.activeSceneId;
    assert.deepEqual(
      { ...assigned.args, linkId: undefined },
      { prevSourceId: placeholderId, name: "Guest (2)", headline: null, linkId: undefined, sceneId },
    );
    assert.match(assigned.args.linkId, /^[A-Za-z0-9]{24}$/);
  });

  it("reports the canvas's new place when its column scrolls", async (t) => {
    if (!program) return t.skip();
    const { width } = page.viewportSize();
    await page.setViewportSize({ width, height: 420 });
    const canvas = page.locator("#main-canvas");
    const before = await canvas.boundingBox();
    const from = socket.seen.commands.length;
    await page.locator(".studio-centre").evaluate((column) => (column.scrollTop = 60));
    const placed = await socket.command(
      "plugin:event|emit_to",
      (a) => a.event === "graphics-input" && JSON.parse(a.payload).coords?.canvasBox.y === before.y - 60,
      from,
    );
    assert.equal(JSON.parse(placed.args.payload).coords.canvasBox.height, before.height);
  });
});
