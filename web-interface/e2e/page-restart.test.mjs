// The program's own window after its page's web process died, as a crash
// ends it: the page loads again, and the programme shows again under it
// where the reloaded page places its canvas, read off the X server's screen.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { captureScreen, endAlone, kMainCanvas, startAlone } from "./duo-support.mjs";
import { requirements, waitForOutput, webProcesses, writeArtefact } from "./support.mjs";

describe("the main window after its web process died", { timeout: 540_000 }, () => {
  let service, host;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ service, host } = await startAlone("host"));
  });

  after(() => endAlone({ service, host }, "page-restart-program.txt"));

  // Canvas units (1920 x 1080) to the screen, through the box the page
  // reported for the canvas last.
  const onScreen = ({ canvasBox }, cx, cy) => ({
    x: Math.round(host.window.x + canvasBox.x + (cx * canvasBox.width) / 1920),
    y: Math.round(host.window.y + canvasBox.y + (cy * canvasBox.height) / 1080),
  });
  // The points of the canvas that the full-canvas rectangle covers: its
  // middle and near its corners.
  const points = (coords) => [
    onScreen(coords, 960, 540),
    onScreen(coords, 200, 150),
    onScreen(coords, 1720, 150),
    onScreen(coords, 200, 930),
    onScreen(coords, 1720, 930),
  ];
  // The program's word of the `count`th crash of its page, and its reload.
  const crashedTimes = (count) =>
    new RegExp(`(?:Web process of window \`main\` crashed \\([^)]*\\); reloading the page[\\s\\S]*?){${count}}`);
  const isMagenta = ([r, g, b]) => r > 180 && g < 80 && b > 180;
  // Waits until every point shows the rectangle's colour, three looks in a
  // row; answers when the first of them was taken, or fails with what the
  // screen showed.
  const seeRectangle = async (coords, what, timeoutMs = 60_000) => {
    const deadline = Date.now() + timeoutMs;
    let inRow = 0;
    let first = 0;
    let seen;
    while (inRow < 3) {
      const taken = Date.now();
      const screen = await captureScreen(host.xvfb.display);
      seen = points(coords).map(({ x, y }) => screen.at(x, y));
      if (seen.every(isMagenta)) {
        if (inRow++ === 0) first = taken;
      } else {
        inRow = 0;
      }
      if (inRow < 3 && Date.now() > deadline) {
        await captureScreen(host.xvfb.display, { name: "page-restart-failed" });
        assert.fail(`${what}: at ${JSON.stringify(points(coords))} the screen showed ${JSON.stringify(seen)}`);
      }
    }
    return first;
  };

  it("shows the programme again under the reloaded page, each time its web process dies", async (t) => {
    if (!host) return t.skip();
    const since = host.core.actions.length;
    const added = await host.core.call("add_shape_source", {
      args: { shapeType: "rectangle", color: [1, 0, 1, 1], width: 1920, height: 1080, cornerRadius: 0 },
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    await host.core.action(
      "studioState",
      60_000,
      (e) => host.core.actions.indexOf(e) >= since && e.activeSourceNodes.some((n) => n.source.type === "shape"),
    );
    await seeRectangle(host.canvas, "before the crash");

    const figures = [];
    // Twice: the second reload follows a page that was itself a reload.
    for (const round of [1, 2]) {
      const mark = host.core.received.length;
      const killed = webProcesses(host.program);
      assert.ok(killed.length > 0, "no web process of the program's window");
      for (const pid of killed) process.kill(pid, "SIGKILL");
      await waitForOutput(host.program, crashedTimes(round));
      // The reloaded page shows the studio again and places its canvas.
      const placed = await host.core.nextEvent(
        "graphics-input",
        120_000,
        (p) => p.type === "elementResized" && p.key?.canvasId === kMainCanvas,
        mark,
      );
      const placedAt = Date.now();
      const shown = await seeRectangle(placed.coords, `after crash ${round}`);
      figures.push(`crash ${round}: canvas placed -> programme shown: ${Math.max(shown - placedAt, 0)} ms`);
      await captureScreen(host.xvfb.display, { name: `page-restart-${round}` });
    }
    await writeArtefact("page-restart.txt", `${figures.join("\n")}\n`);
  });
});
