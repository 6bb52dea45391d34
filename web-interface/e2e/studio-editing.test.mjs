// Studio editing in Chromium against the real program (loopback transport)
// and the local stand-in of the service. The page's socket to the program
// passes through the test, which sees every command and event on it and can
// hold the program's frames back, as a program busy with its engines is late
// with its answers: what the user does must show without waiting for them.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  connectLoopback,
  halvesPicture,
  openInterface,
  publishStudio,
  requirements,
  screenGrey,
  screenSize,
  screenshot,
  signInThroughBrowser,
  startAll,
  stopAll,
  webProcesses,
  writeArtefact,
} from "./support.mjs";

const kCrossWindowEvent = "quillmoor://cross-window-action";

// The page's socket to the program, passed on frame by frame. `sent` holds
// the page's commands ({id, command, args}); `received` the program's frames
// (answers carry the `command` they answer). While `hold(frame)` says so, a
// frame from the program waits in `held` until `release()`; while
// `refuse(call)` says so, a command is answered with a refusal instead.
function relaySocket() {
  const relay = { sent: [], received: [], held: [], hold: null };
  const commands = new Map();
  const waiters = new Set();
  let toPage = null;
  const notify = () => waiters.forEach((wake) => wake());
  relay.route = (socket) => {
    const server = socket.connectToServer();
    toPage = socket;
    socket.onMessage((text) => {
      const message = JSON.parse(String(text));
      if (Array.isArray(message)) {
        const [id, command, args] = message;
        const call = { id, command, args: typeof args === "string" ? JSON.parse(args) : args };
        commands.set(id, call);
        relay.sent.push(call);
        // Refused as the program refuses a command, without reaching it.
        if (relay.refuse?.(call)) {
          const error = { Generic: { Error: { errorCode: "Error", errorType: "Application", message: "refused" } } };
          socket.send(JSON.stringify({ id, ok: false, error }));
          notify();
          return;
        }
      }
      server.send(text);
      notify();
    });
    server.onMessage((text) => {
      const frame = JSON.parse(String(text));
      if (typeof frame.event !== "string") frame.command = commands.get(frame.id)?.command;
      relay.received.push(frame);
      if (relay.hold?.(frame)) relay.held.push({ frame, text });
      else socket.send(text);
      notify();
    });
  };
  // A frame to the page as if the program had sent it.
  relay.inject = (frame) => toPage.send(JSON.stringify(frame));
  relay.release = () => {
    relay.hold = null;
    for (const { text } of relay.held.splice(0)) toPage.send(text);
  };
  // Resolves once `check` (maybe async) answers something truthy, trying
  // again after each frame either way; fails with `what` and the last answer
  // of `explain` when nothing has come within the time.
  relay.until = async (check, what, { timeoutMs = 30_000, explain = async () => "" } = {}) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      let wake;
      const next = new Promise((done) => waiters.add((wake = done)));
      try {
        const found = await check();
        if (found) return found;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${what} did not happen within ${timeoutMs} ms ${await explain()}`);
        await Promise.race([next, new Promise((done) => setTimeout(done, Math.min(left, 1_000)))]);
      } finally {
        waiters.delete(wake);
      }
    }
  };
  relay.command = (name, match = () => true, from = 0) =>
    relay.until(
      () => relay.sent.slice(from).find((c) => c.command === name && match(c.args)),
      `a ${name} command from the page`,
    );
  return relay;
}

const studioEvents = (relay) => relay.received.filter((f) => f.event === "studio_event").map((f) => f.payload);

describe("studio editing in a browser, with the program's answers late", { timeout: 540_000 }, () => {
  let xvfb, service, program, browser, page, firstScene;
  const relay = relaySocket();

  before(async (t) => {
    if (!requirements(t)) return;
    // Joined on the service's studio, as `make run` has it: images go up there.
    ({ xvfb, service, program, browser } = await startAll({ studioFromService: true }));
    page = await openInterface(browser, program, service, { routeSocket: relay.route });
    await page.waitForURL("**/login", { timeout: 120_000 });
    await signInThroughBrowser(page, program, 0);
    await publishStudio(program, service, { joined: true });
    await page.getByTestId("scenes-panel").getByTestId("scene").first().waitFor();
    firstScene = await page.locator("[data-testid=scene][aria-current=true] .scene-name").textContent();
  });

  after(async () => {
    relay.release();
    if (page) await writeArtefact("editing-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
    await stopAll({ xvfb, service, program, browser });
  });

  const sources = () => page.getByTestId("sources-panel");
  const card = (name) => sources().getByTestId("source-card").filter({ hasText: name });
  const scenes = () => page.getByTestId("scenes-panel");
  const inspector = () => page.getByTestId("inspector");
  const menu = () => page.getByRole("dialog", { name: "Add source" });
  const openMenu = () => sources().getByRole("button", { name: "Add source" }).click();
  const addFromMenu = async (...entries) => {
    await openMenu();
    for (const entry of entries) await menu().getByRole("menuitem", { name: entry, exact: true }).click();
    await menu().waitFor({ state: "detached" });
  };
  const selectScene = async (name) => {
    await scenes()
      .getByTestId("scene")
      .filter({ has: page.getByRole("button", { name, exact: true }) })
      .getByRole("button", { name, exact: true })
      .click();
    await page.waitForFunction(
      (shown) => document.querySelector("[data-testid=scene][aria-current=true] .scene-name")?.textContent === shown,
      name,
    );
  };
  const addScene = async () => {
    const before = await scenes().getByTestId("scene").count();
    await scenes().getByRole("button", { name: "Add scene" }).click();
    await scenes().getByRole("menuitem", { name: "Scene", exact: true }).click();
    await page.waitForFunction(
      (count) => document.querySelectorAll("[data-testid=scenes-panel] [data-testid=scene]").length > count,
      before,
    );
  };

  // Where the page last told the graphics engine to draw each source card's
  // preview, by node.
  const reportedPreviews = () => {
    const boxes = new Map();
    for (const { command, args } of relay.sent) {
      if (command !== "plugin:event|emit_to" || args.event !== "graphics-input") continue;
      const report = JSON.parse(args.payload);
      if (report.type === "elementCreated" && report.key.canvasId === "sourcesPanel")
        boxes.set(report.key.nodeId, report.coords.canvasBox);
      else if (report.type === "elementsPanelScrolled" && report.id === "sourcesPanel")
        for (const element of report.elements) boxes.set(element.key.nodeId, element.canvasBox);
      else if (report.type === "elementDestroyed" && report.key.canvasId === "sourcesPanel")
        boxes.delete(report.key.nodeId);
    }
    return boxes;
  };
  // Where the cards' previews lie in the page now.
  const shownPreviews = () =>
    page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll("[data-testid=sources-panel] [data-preview-graphics=true]")].map((preview) => {
          const { x, y, width, height } = preview.getBoundingClientRect();
          return [preview.dataset.previewNode, { x, y, width, height }];
        }),
      ),
    );
  const misplacedPreviews = async () => {
    const shown = await shownPreviews();
    const reported = reportedPreviews();
    return Object.entries(shown).flatMap(([nodeId, box]) => {
      const told = reported.get(nodeId);
      const same = told && ["x", "y", "width", "height"].every((side) => Math.abs(told[side] - box[side]) < 0.5);
      return same ? [] : [{ nodeId, shown: box, told: told ?? null }];
    });
  };
  const previewsInPlace = (what) =>
    relay.until(
      async () => Object.keys(await shownPreviews()).length > 0 && (await misplacedPreviews()).length === 0,
      what,
      {
        timeoutMs: 15_000,
        explain: async () => JSON.stringify(await misplacedPreviews()),
      },
    );

  it("keeps drawing each card's preview on its card when a new scene moves the sources panel down", async (t) => {
    if (!program) return t.skip();
    await addFromMenu("Text");
    await card("Text").waitFor();
    await addFromMenu("Shape", "Rectangle");
    await card("Rectangle").waitFor();
    await previewsInPlace("the previews' first places");
    const before = await shownPreviews();

    await addScene();
    const moved = await shownPreviews();
    // The scenes panel grew by a row and the cards moved down with the sources panel.
    assert.ok(
      Object.entries(moved).every(([nodeId, box]) => box.y > before[nodeId].y),
      JSON.stringify({ before, moved }),
    );
    await previewsInPlace("the previews following their cards");
    await screenshot(page, "editing-previews-after-scene");
  });

  it("shows in the inspector only a node of the active scene", async (t) => {
    if (!program) return t.skip();
    await selectScene(firstScene);
    await card("Text").locator(".source-name").click();
    await inspector().getByRole("heading", { name: "Text" }).waitFor();
    // Choosing another scene leaves its node behind: the side panels come back.
    await selectScene("Scene");
    await inspector().waitFor({ state: "detached" });
    await page.getByRole("tablist").getByRole("tab", { name: "Chat" }).waitFor();
    assert.equal(await card("Text").count(), 0);
    // Coming back does not bring back a selection the user left.
    await selectScene(firstScene);
    await card("Text").waitFor();
    assert.equal(await inspector().count(), 0);
  });

  it("places added images inside the canvas with their own aspect ratios, and keeps it when one is resized", async (t) => {
    if (!program) return t.skip();
    await selectScene(firstScene);
    // Two pictures picked at once, wider and taller than the canvas, each
    // fitted inside it and centred.
    const pictures = [
      { name: "wide", width: 400, height: 100, type: "image/png", file: "wide.png", placed: [0, 300, 1920, 480] },
      { name: "tall", width: 300, height: 900, type: "image/jpeg", file: "tall.jpg", placed: [780, 0, 360, 1080] },
    ];
    for (const picture of pictures)
      await writeFile(
        join(program.home, picture.file),
        await halvesPicture(page, picture.width, picture.height, picture.type),
      );
    await program.answerDialogs({ paths: pictures.map((picture) => join(program.home, picture.file)) });
    await addFromMenu("Image");
    const rectOf = (nodeId) =>
      studioEvents(relay)
        .at(-1)
        ?.activeSourceNodes.find((a) => a.node.id === nodeId)?.rect;
    const near = (a, b) => Math.abs(a - b) < 0.5;
    for (const picture of pictures) {
      await card(picture.name).waitFor({ timeout: 60_000 });
      const nodeId = await card(picture.name).getAttribute("data-node-id");
      const rect = await relay.until(() => rectOf(nodeId), `${picture.name} in the studio`);
      const [x, y, width, height] = picture.placed;
      assert.ok(
        near(rect.topLeft.x, x) && near(rect.topLeft.y, y) && near(rect.width, width) && near(rect.height, height),
        `${picture.name}: ${JSON.stringify(rect)}`,
      );
      const frame = await page.locator(`[data-testid=stage-frame][data-node-id="${nodeId}"]`).boundingBox();
      assert.ok(Math.abs(frame.width / frame.height - width / height) < 0.05, JSON.stringify(frame));
    }
    await screenshot(page, "editing-images-added");

    // A width typed in the inspector scales both sides: the aspect is locked.
    const wideId = await card("wide").getAttribute("data-node-id");
    await card("wide").locator(".source-name").click();
    await inspector().getByRole("tab", { name: "Layout" }).click();
    const width = inspector().locator("input[name=width]");
    await width.fill("480");
    await width.press("Enter");
    const resized = await relay.until(() => {
      const rect = rectOf(wideId);
      return rect && near(rect.width, 480) ? rect : null;
    }, "the resized image");
    assert.ok(near(resized.height, 120), JSON.stringify(resized));
    await page.waitForFunction(
      () => document.querySelector("[data-testid=inspector] input[name=height]")?.value === "120",
    );

    // A size and then a place handed over at once, before the program's
    // studio could bring the first: both hold.
    for (const [name, value] of [
      ["width", "960"],
      ["x", "100"],
      ["y", "40"],
    ]) {
      const field = inspector().locator(`input[name=${name}]`);
      await field.fill(value);
      await field.press("Enter");
    }
    const placed = await relay.until(() => {
      const rect = rectOf(wideId);
      return rect && near(rect.width, 960) && near(rect.topLeft.x, 100) && near(rect.topLeft.y, 40) ? rect : null;
    }, "the image resized and moved");
    assert.ok(near(placed.height, 240), JSON.stringify(placed));
    await inspector().getByRole("button", { name: "Close inspector" }).click();
  });

  it("shows the text the user typed and the switch the user flipped at once, while the program is still busy with them", async (t) => {
    if (!program) return t.skip();
    await selectScene(firstScene);
    await card("Text").first().locator(".source-name").click();
    const field = inspector().locator("input[name=text]");
    await field.waitFor();
    const from = relay.sent.length;
    relay.hold = (frame) => frame.event === "studio_event" || frame.command === "set_text_text";
    await field.fill("Typed while busy");
    await field.press("Enter");
    await relay.command("set_text_text", (a) => a.text === "Typed while busy", from);
    await page.waitForFunction(
      () => document.querySelector("[data-testid=inspector] input[name=text]")?.value === "Typed while busy",
    );
    // The program answers, and the page, still without the answer, shows the text.
    await relay.until(() => relay.held.some(({ frame }) => frame.command === "set_text_text"), "the program's answer");
    assert.equal(await field.inputValue(), "Typed while busy");
    relay.release();
    // The program's studio brings the same text: the card shows it too.
    await card("Typed while busy").waitFor();
    assert.equal(await field.inputValue(), "Typed while busy");

    // A switch flipped while the program is busy shows its new side at once.
    await inspector().getByRole("tab", { name: "Layout" }).click();
    const lock = inspector().getByRole("switch", { name: "Lock aspect ratio" });
    assert.equal(await lock.isChecked(), true);
    const flipped = relay.sent.length;
    relay.hold = (frame) => frame.event === "studio_event" || frame.command === "set_node_lock_aspect_ratio";
    await lock.click();
    await relay.command("set_node_lock_aspect_ratio", (a) => a.lockAspectRatio === false, flipped);
    await relay.until(
      () => relay.held.some(({ frame }) => frame.command === "set_node_lock_aspect_ratio"),
      "the program's answer",
    );
    assert.equal(await lock.isChecked(), false);
    relay.release();
    // Flipped back once the program's studio has it.
    const nodeId = await card("Typed while busy").getAttribute("data-node-id");
    await relay.until(
      () =>
        studioEvents(relay)
          .at(-1)
          ?.activeSourceNodes.some((a) => a.node.id === nodeId && a.node.graphics?.lockAspectRatio === false),
      "the unlocked node in the studio",
    );
    await lock.click();
    await relay.command("set_node_lock_aspect_ratio", (a) => a.lockAspectRatio === true, flipped);
    assert.equal(await lock.isChecked(), true);
    await inspector().getByRole("button", { name: "Close inspector" }).click();
  });

  it("opens and closes the add-source menu without waiting for the program", async (t) => {
    if (!program) return t.skip();
    await selectScene(firstScene);
    relay.hold = (frame) => frame.event === "modal_event";
    await openMenu();
    await menu().waitFor();
    await menu().getByRole("button", { name: "Close" }).click();
    await menu().waitFor({ state: "detached" });
    // The other windows are told: the program passed both on, held here.
    await relay.until(
      () => relay.held.filter(({ frame }) => frame.event === "modal_event").length >= 2,
      "the menu's events at the program",
    );
    relay.release();
    // Another window opens the settings. The page takes the program's frames
    // in order: by the time it shows them, its own events have come back,
    // and they opened nothing again.
    relay.inject({ event: "modal_event", payload: { type: "show", props: { kind: "settings" } } });
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    assert.equal(await menu().count(), 0);
    await settings.getByRole("button", { name: "Close" }).first().click();
    await settings.waitFor({ state: "detached" });
  });
  // The page engine of the program's own window paints form controls its own
  // way: this looks at its window, not at the browser's.
  it("draws the text inspector's font and size boxes in the theme's colours in the program's own window", async (t) => {
    if (!program) return t.skip();
    await selectScene(firstScene);
    const textId = await card("Text").first().getAttribute("data-node-id");
    // The browser's page leaves the studio: what the program hears about an
    // inspector comes from its own window.
    await page.getByRole("link", { name: "Recordings" }).click();
    await page.waitForURL("**/recordings");
    const core = await connectLoopback(program.endpoint, ["graphics-input"]);
    const folder = mkdtempSync(join(tmpdir(), "quillmoor-editing-screen-"));
    try {
      const report = (type, where = () => true) =>
        core.nextEvent(
          "graphics-input",
          120_000,
          (payload) => {
            const input = typeof payload === "string" ? JSON.parse(payload) : payload;
            return input.type === type && where(input);
          },
          core.received.length,
        );
      // The page of the program's window stayed at its sign-in screen; loaded
      // again, it finds the user signed in and shows the studio.
      const shown = report("elementResized");
      for (const pid of webProcesses(program)) process.kill(pid, "SIGKILL");
      await shown;
      const inspected = report("inspectorPreviewUpdated", (input) => input.nodeId === textId && input.coords);
      const selected = await core.call("plugin:event|emit", {
        event: kCrossWindowEvent,
        payload: JSON.stringify({ type: "studio/nodeSelected", payload: textId, exclude: "studio-editing-suite" }),
      });
      assert.equal(selected.ok, true, JSON.stringify(selected));
      const input = await inspected;
      const preview = (typeof input === "string" ? JSON.parse(input) : input).coords.canvasBox;
      // The window fills the screen. Once the empty preview box is painted
      // dark and the screen holds still, the inspector's settings lie below it.
      const left = Math.round(preview.x);
      const right = Math.round(preview.x + preview.width);
      const top = Math.round(preview.y + preview.height);
      const darkPreview = (grey) => {
        let dark = 0;
        let all = 0;
        for (let y = Math.round(preview.y) + 4; y < top - 4; y += 2)
          for (let x = left + 4; x < right - 4; x += 2, all++) if (grey[y * screenSize.width + x] < 60) dark++;
        return dark > all * 0.95;
      };
      const deadline = Date.now() + 60_000;
      let screen = null;
      for (let previous = null; ; previous = screen) {
        screen = await screenGrey(xvfb.display, folder);
        if (previous && darkPreview(screen) && screen.equals(previous)) break;
        if (Date.now() > deadline) throw new Error("the program's window never showed the inspector");
      }
      // A box of the light page-engine colour is a run of bright pixels far
      // wider than any letter's stroke.
      const brightRuns = [];
      for (let y = top; y < screenSize.height; y++) {
        let run = 0;
        for (let x = left; x < right; x++) {
          run = screen[y * screenSize.width + x] > 200 ? run + 1 : 0;
          if (run === 48) brightRuns.push([x - 47, y]);
        }
      }
      assert.deepEqual(brightRuns.slice(0, 5), [], `${brightRuns.length} rows with bright boxes below the preview`);
    } finally {
      core.socket.close();
      rmSync(folder, { recursive: true, force: true });
      await page.getByRole("link", { name: "Studio" }).click();
    }
  });
  it("tells the user when the program refuses hiding, removing, reordering or renaming a source, or choosing an avatar", async (t) => {
    if (!program) return t.skip();
    await selectScene(firstScene);
    assert.equal(await page.getByTestId("audio-mixer").getByRole("heading").textContent(), "Audio Mixer");
    await addFromMenu("Shape", "Circle");
    await card("Circle").waitFor();
    const cards = sources().getByTestId("source-card");
    const menuOf = async (name) => {
      await card(name)
        .first()
        .getByRole("button", { name: `Actions of ${name}` })
        .click();
      return card(name).first().getByRole("menu");
    };
    const notice = (text) => page.getByTestId("toast-error").filter({ hasText: text });
    const cases = [
      [
        "set_node_active",
        "Failed to hide source",
        async () => (await menuOf("Circle")).getByRole("menuitem", { name: "Hide" }).click(),
      ],
      [
        "remove_node",
        "Failed to remove source",
        async () => (await menuOf("Circle")).getByRole("menuitem", { name: "Remove" }).click(),
      ],
      [
        "set_node_name",
        "Failed to rename source. Try again later.",
        async () => {
          await (await menuOf("Circle")).getByRole("menuitem", { name: "Rename" }).click();
          const dialog = page.getByRole("dialog", { name: "Rename" });
          await dialog.locator("input[name=name]").fill("Renamed circle");
          await dialog.getByRole("button", { name: "Save" }).click();
          // A refused name leaves the dialog open for another try.
          await notice("Failed to rename source. Try again later.").waitFor();
          await dialog.getByRole("button", { name: "Close" }).click();
        },
      ],
      [
        /^(set_node_sort_order|rebalance_node_sort_order)$/,
        "Failed to reorder sources",
        async () => {
          // The last card dragged above the first.
          const from = await cards.last().boundingBox();
          const to = await cards.first().boundingBox();
          await page.mouse.move(from.x + 20, from.y + from.height / 2);
          await page.mouse.down();
          await page.mouse.move(from.x + 20, to.y + 2, { steps: 8 });
          await page.mouse.up();
        },
      ],
      [
        "set_client_avatar",
        "The avatar could not be chosen",
        async () => {
          await page.getByRole("button", { name: "Settings", exact: true }).click();
          const settings = page.getByRole("dialog", { name: "Settings" });
          await settings.getByRole("button", { name: "Default avatar" }).click();
          await settings.getByText("The avatar could not be chosen").waitFor();
          await settings.getByRole("button", { name: "Close" }).first().click();
        },
      ],
    ];
    try {
      for (const [command, text, act] of cases) {
        const from = relay.sent.length;
        const matches = (call) => (typeof command === "string" ? call.command === command : command.test(call.command));
        relay.refuse = matches;
        await act();
        await relay.until(() => relay.sent.slice(from).some(matches), `a ${command} command from the page`);
        if (command !== "set_client_avatar") {
          await notice(text).waitFor();
          await notice(text).getByRole("button", { name: "Close" }).click();
        }
      }
    } finally {
      relay.refuse = null;
    }
    // Nothing of it reached the program: the circle is still there, shown, under its name.
    await card("Circle").waitFor();
    assert.ok(!(await card("Circle").getAttribute("class")).includes("hidden-node"));
  });
});
