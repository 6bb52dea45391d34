// The dialogs that add screen and browser sources, in Chromium against the
// real program (loopback transport) under a private X server, whose display
// is what there is to share.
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

describe("the source dialogs", { timeout: 300_000 }, () => {
  let xvfb, service, program, browser, page;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ xvfb, service, program, browser } = await startAll());
    page = await openInterface(browser, program, service, { path: "/login" });
    await signInThroughBrowser(page, program, 0);
  });

  after(async () => {
    if (page) await writeArtefact("source-dialogs-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
    await stopAll({ xvfb, service, program, browser });
  });

  const openFromMenu = async (entry, title) => {
    await page.getByRole("button", { name: "Add source" }).click();
    await page.getByRole("dialog", { name: "Add source" }).getByRole("menuitem", { name: entry }).click();
    const dialog = page.getByRole("dialog", { name: title });
    await dialog.waitFor();
    return dialog;
  };

  it("lists the displays with their pictures, asks for a choice, and shares the chosen one", async (t) => {
    if (!program) return t.skip();
    const dialog = await openFromMenu("Screen", "Share screen");
    const display = dialog.getByTestId("screen-target").first();
    await display.waitFor();
    // The core's base64 thumbnail, shown as a PNG data address.
    await dialog.locator("[data-testid=screen-target] img").first().waitFor();
    assert.match(
      await dialog.locator("[data-testid=screen-target] img").first().getAttribute("src"),
      /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/,
    );
    await screenshot(page, "screen-share");

    await dialog.getByRole("button", { name: "Share screen" }).click();
    await dialog.getByText("Choose what to share first").waitFor();

    // Another kind asks the core again; the displays come back with their kind.
    await dialog.getByRole("tab", { name: "Windows" }).click();
    // The studio's side tiles are tabs too: only the dialog's count here.
    await dialog.getByRole("tab", { name: "Windows", selected: true }).waitFor();
    await dialog.getByRole("tab", { name: "Displays" }).click();
    await display.waitFor();
    const name = (await display.textContent()).trim();
    await display.click();
    assert.equal(await display.getAttribute("aria-selected"), "true");
    // The machine's sound may be asked for; here it is left off.
    const audio = dialog.locator("input[name=enableAudio]");
    assert.equal(await audio.isDisabled(), false);
    assert.equal(await audio.isChecked(), false);
    await dialog.getByText("Enable audio").waitFor();
    const core = await connectLoopback(program.endpoint, ["studio_event"]);
    await dialog.getByRole("button", { name: "Share screen" }).click();
    await dialog.waitFor({ state: "detached" });
    // The core published the studio with the chosen display in it, with the
    // dialog's choices.
    const { studio } = await core.action("studioState");
    core.socket.close();
    const screens = Object.values(studio.graph.sources).filter((source) => source.type === "screen");
    assert.equal(screens.length, 1, JSON.stringify(studio.graph.sources));
    assert.equal(screens[0].name, name);
    assert.equal(screens[0].captureType, "display");
    assert.equal(screens[0].showCursor, true);
    assert.ok(!screens[0].audio, JSON.stringify(screens[0]));
    assert.ok(Object.values(studio.graph.nodes).some((node) => node.sourceId === screens[0].id));
    assert.ok(
      !page.consoleLines.some((line) => line.includes("Failed to invoke add_screen_share_source")),
      page.consoleLines.join("\n"),
    );
  });

  it("checks the browser source's address and size before sending anything", async (t) => {
    if (!program) return t.skip();
    const dialog = await openFromMenu("Browser", "Add browser source");
    const fill = async (url, width, height) => {
      await dialog.locator("input[name=url]").fill(url);
      await dialog.locator("input[name=width]").fill(width);
      await dialog.locator("input[name=height]").fill(height);
      await dialog.getByRole("button", { name: "Add" }).click();
    };
    const alerts = () => dialog.getByRole("alert").allTextContents();
    await fill("   ", "0", "12.5");
    await dialog.getByText("URL is required").waitFor();
    assert.deepEqual(await alerts(), [
      "URL is required",
      "Enter a size from 1 to 8192 pixels",
      "Enter a whole number of pixels",
    ]);
    await fill(`${service.url}/`, "8193", "");
    await dialog.getByText("This field is required").waitFor();
    assert.deepEqual(await alerts(), ["Enter a size from 1 to 8192 pixels", "This field is required"]);
    await screenshot(page, "browser-source-checks");
    assert.ok(!page.consoleLines.some((line) => line.includes("add_browser_source")), page.consoleLines.join("\n"));

    const core = await connectLoopback(program.endpoint, ["studio_event"]);
    await fill(`  ${service.url}/  `, "1280", "720");
    await dialog.waitFor({ state: "detached" });
    const { studio } = await core.action("studioState");
    core.socket.close();
    const pages = Object.values(studio.graph.sources).filter((source) => source.type === "browser");
    assert.deepEqual(
      pages.map((source) => [source.url, source.video.width, source.video.height]),
      [[`${service.url}/`, 1280, 720]],
    );
  });
});
