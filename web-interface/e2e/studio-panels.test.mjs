// The studio's panels in Chromium against the real program (loopback
// transport) and the local stand-in of the service: every edit goes to the
// program as a command and comes back as its studio event.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { readdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  connectLoopback,
  openInterface,
  publishStudio,
  requirements,
  screenshot,
  signInThroughBrowser,
  silentWav,
  startAll,
  stopAll,
  waitForOutput,
  writeArtefact,
} from "./support.mjs";

// Every file under a folder, at any depth.
async function filesUnder(folder) {
  const entries = await readdir(folder, { recursive: true, withFileTypes: true });
  return entries.filter((entry) => entry.isFile()).map((entry) => join(entry.parentPath ?? entry.path, entry.name));
}

// What startAll starts, with a page signed in and showing the studio.
async function signedInStudio(options) {
  const started = await startAll(options);
  const { program, service } = started;
  const page = await openInterface(started.browser, program, service);
  // The first screen waits for the program to build its engines.
  await page.waitForURL("**/login", { timeout: 120_000 });
  await signInThroughBrowser(page, program, 0);
  await publishStudio(program, service, { joined: options?.studioFromService });
  await page.getByTestId("scenes-panel").getByTestId("scene").first().waitFor();
  return { ...started, page };
}

const sourceCard = (page, name) =>
  page.getByTestId("sources-panel").getByTestId("source-card").filter({ hasText: name });

describe("the studio's panels in a browser", { timeout: 540_000 }, () => {
  let xvfb, service, program, browser, page;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ xvfb, service, program, browser, page } = await signedInStudio());
  });

  after(async () => {
    if (page) await writeArtefact("panels-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
    await stopAll({ xvfb, service, program, browser });
  });

  const scenes = () => page.getByTestId("scenes-panel");
  const scene = (name) =>
    scenes()
      .getByTestId("scene")
      .filter({ has: page.getByRole("button", { name, exact: true }) });
  const sourceNode = (name) => sourceCard(page, name);

  it("adds a scene, selects it, moves it up and removes it", async (t) => {
    if (!program) return t.skip();
    const first = await scenes().getByTestId("scene").first().getByRole("button").first().textContent();
    await scenes().getByRole("button", { name: "Add scene" }).click();
    await scenes().getByRole("menuitem", { name: "Scene", exact: true }).click();
    const added = scene("Scene");
    await added.waitFor();
    await added.getByRole("button", { name: "Scene", exact: true }).click();
    await page.waitForFunction(
      () => document.querySelector("[data-testid=scene][aria-current=true] .scene-name")?.textContent === "Scene",
    );
    await screenshot(page, "panels-scene-added");

    // Up, between no neighbour and the first scene: the list's order follows the core's.
    await added.getByRole("button", { name: "Move scene up: Scene" }).click();
    await page.waitForFunction(
      () => document.querySelector("[data-testid=scene] .scene-name")?.textContent === "Scene",
    );
    assert.deepEqual(await scenes().locator(".scene-name").allTextContents(), ["Scene", first]);

    await scene(first).getByRole("button", { name: first, exact: true }).click();
    await page.waitForFunction(
      (name) => document.querySelector("[data-testid=scene][aria-current=true] .scene-name")?.textContent === name,
      first,
    );
    await added.getByRole("button", { name: "Remove Scene" }).click();
    await added.waitFor({ state: "detached" });
  });

  it("puts one scene into another and an invited guest into a second scene, never a scene into itself", async (t) => {
    if (!program) return t.skip();
    const first = await scenes().getByTestId("scene").first().locator(".scene-name").textContent();
    const addSource = () => page.getByTestId("sources-panel").getByRole("button", { name: "Add source" }).click();
    const menu = page.getByRole("dialog", { name: "Add source" });
    const selectScene = async (name) => {
      await scene(name).getByRole("button", { name, exact: true }).click();
      await page.waitForFunction(
        (shown) => document.querySelector("[data-testid=scene][aria-current=true] .scene-name")?.textContent === shown,
        name,
      );
    };
    // A guest invited into the first scene.
    await addSource();
    await menu.getByRole("menuitem", { name: "Guest" }).click();
    let invite = page.getByRole("dialog", { name: "Invite Guest" });
    await invite.locator("input[name=name]").fill("Invited guest");
    await invite.getByRole("button", { name: "Add", exact: true }).click();
    await sourceNode("Invited guest").waitFor();
    // Nothing else is listed: the guest is in this scene already.
    await addSource();
    await menu.getByRole("menuitem", { name: "Guest" }).click();
    invite = page.getByRole("dialog", { name: "Invite Guest" });
    await invite.waitFor();
    assert.equal(await invite.getByRole("region", { name: "Guests in the studio" }).count(), 0);
    await invite.getByRole("button", { name: "Close" }).click();

    await scenes().getByRole("button", { name: "Add scene" }).click();
    await scenes().getByRole("menuitem", { name: "Scene", exact: true }).click();
    await scene("Scene").waitFor();
    // The first scene goes into the new one, and the guest joins it there.
    await selectScene("Scene");
    await addSource();
    await menu.getByRole("menuitem", { name: "Scene", exact: true }).click();
    const nestable = menu.getByRole("menu", { name: "Scene" });
    assert.deepEqual(await nestable.getByRole("menuitem").allTextContents(), [first]);
    await nestable.getByRole("menuitem", { name: first }).click();
    await sourceNode(first).waitFor();
    await addSource();
    await menu.getByRole("menuitem", { name: "Guest" }).click();
    invite = page.getByRole("dialog", { name: "Invite Guest" });
    await invite
      .getByRole("region", { name: "Guests in the studio" })
      .getByRole("button", { name: "Add Invited guest to the scene" })
      .click();
    await invite.waitFor({ state: "detached" });
    await sourceNode("Invited guest").waitFor();
    await screenshot(page, "panels-nested-scene");

    // The new scene shows the first one, so from the first no scene can be nested.
    await selectScene(first);
    await addSource();
    assert.equal(await menu.getByRole("menuitem", { name: "Scene", exact: true }).isDisabled(), true);
    await menu.getByRole("button", { name: "Close" }).click();
    await scene("Scene").getByRole("button", { name: "Remove Scene" }).click();
    await scene("Scene").waitFor({ state: "detached" });
    const guest = sourceNode("Invited guest");
    await guest.getByRole("button", { name: "Actions of Invited guest" }).click();
    await guest.getByRole("menuitem", { name: "Remove" }).click();
    await guest.waitFor({ state: "detached" });
  });

  it("restarts the recorder from the settings", async (t) => {
    if (!program) return t.skip();
    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("button", { name: "Restart recorder" }).click();
    await settings.getByRole("status").getByText("The recorder was restarted").waitFor();
    await settings.getByRole("button", { name: "Close" }).first().click();
    await settings.waitFor({ state: "detached" });
  });

  it("adds a text, and the inspector's edits come back through the studio event", async (t) => {
    if (!program) return t.skip();
    await page.getByRole("button", { name: "Add source" }).click();
    await page.getByRole("dialog", { name: "Add source" }).getByRole("menuitem", { name: "Text" }).click();
    await sourceNode("Text").waitFor();
    // The engine draws no preview of a text: its card shows the text itself,
    // in the text's colour (white).
    const thumbnail = await sourceNode("Text").locator(".source-preview").screenshot();
    const decoder = await page.context().newPage();
    const shown = await decoder.evaluate(async (png) => {
      const picture = new Image();
      picture.src = `data:image/png;base64,${png}`;
      await picture.decode();
      const canvas = document.createElement("canvas");
      canvas.width = picture.width;
      canvas.height = picture.height;
      const context = canvas.getContext("2d");
      context.drawImage(picture, 0, 0);
      const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
      const count = (test) => {
        let n = 0;
        for (let i = 0; i < data.length; i += 4) if (test(data[i], data[i + 1], data[i + 2])) n++;
        return n;
      };
      return {
        white: count((r, g, b) => r > 200 && g > 200 && b > 200),
        black: count((r, g, b) => r < 40 && g < 40 && b < 40),
      };
    }, thumbnail.toString("base64"));
    await decoder.close();
    // Letters over the canvas's black, as the stage shows a text.
    assert.ok(shown.white >= 10 && shown.black >= 200, `the text card's thumbnail: ${JSON.stringify(shown)} pixels`);

    // A press and release on a card, off its menu button, selects its node.
    await sourceNode("Text").locator(".source-name").click();
    const inspector = page.getByTestId("inspector");
    await inspector.waitFor();
    await inspector.getByRole("tab", { name: "Layout" }).click();
    const x = inspector.getByLabel("X", { exact: true });
    await x.fill("100");
    await x.press("Enter");
    // The field shows the studio's value: 100 only once the event brought it.
    await page.waitForFunction(() => document.querySelector("[data-testid=inspector] input[name=x]")?.value === "100");

    // A value out of range never leaves: the notice says why, the studio keeps 100.
    await x.fill("99999999");
    await x.press("Enter");
    await page.getByTestId("toast-error").getByText("Enter a number from -30720 to 30720").waitFor();
    assert.equal(await x.inputValue(), "100");
    await page.getByTestId("toast-error").getByRole("button", { name: "Close" }).click();

    await inspector.getByRole("tab", { name: "Settings" }).click();
    const text = inspector.locator("input[name=text]");
    await text.fill("Hello <b>studio</b>");
    await text.press("Enter");
    await page.waitForFunction(
      () => document.querySelector("[data-testid=inspector] input[name=text]")?.value === "Hello <b>studio</b>",
    );
    await inspector.getByRole("tab", { name: "Effects" }).click();
    await inspector.getByRole("button", { name: "Add Effect" }).click();
    const effect = inspector.getByTestId("effect");
    await effect.waitFor();
    await effect.getByLabel("Radius").fill("25");
    await effect.getByLabel("Radius").press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-testid=effect] input[type=number]")?.value === "25");
    await screenshot(page, "panels-inspector");
    await inspector.getByRole("button", { name: "Close inspector" }).click();
    await inspector.waitFor({ state: "detached" });
  });

  it("turns a file's volume down and mutes it from the mixer", async (t) => {
    if (!program) return t.skip();
    const file = join(program.home, "quiet.wav");
    await writeFile(file, silentWav());
    const core = await connectLoopback(program.endpoint);
    const added = await core.call("add_file_source", { filePath: file, isRemote: false });
    core.socket.close();
    assert.equal(added.ok, true, JSON.stringify(added));

    const strip = page.getByTestId("mixer-strip").filter({ hasText: "quiet.wav" });
    await strip.waitFor();
    await strip.locator("output").getByText("100%").waitFor();
    // A key moves the slider one step; once it is let go the strip shows the studio's volume.
    await strip.getByRole("slider", { name: "Volume of quiet.wav" }).press("ArrowLeft");
    await strip.locator("output").getByText("99%").waitFor();
    await strip.getByRole("button", { name: "Audio options of quiet.wav" }).click();
    await strip.getByRole("menuitem", { name: "Mute" }).click();
    await strip.getByText("Muted", { exact: true }).waitFor();
    await screenshot(page, "panels-mixer");
  });

  it("puts a banner on air and takes it off, and refuses an empty one", async (t) => {
    if (!program) return t.skip();
    await page.getByRole("tab", { name: "Banners" }).click();
    const panel = page.getByTestId("banners-panel");
    await panel.getByRole("button", { name: "Add banner" }).click();
    await panel.getByRole("button", { name: "Add", exact: true }).click();
    await panel.getByRole("alert").getByText("Banner cannot be empty").waitFor();

    const content = '<img src=x onerror="window.injected=1"> Breaking news';
    await panel.getByLabel("Banner text").fill(content);
    await panel.getByRole("button", { name: "Add", exact: true }).click();
    const banner = panel.getByTestId("banner").filter({ hasText: content });
    await banner.waitFor();
    assert.equal(await banner.getAttribute("data-on-air"), "false");

    await banner.getByRole("button", { name: content }).click();
    await panel.locator("[data-testid=banner][data-on-air=true]").waitFor();
    await screenshot(page, "panels-banner-on-air");
    assert.equal(await page.evaluate(() => window.injected), undefined);

    await banner.getByRole("button", { name: content }).click();
    await panel.locator("[data-testid=banner][data-on-air=true]").waitFor({ state: "detached" });
    await banner.getByRole("button", { name: "Delete banner" }).click();
    await banner.waitFor({ state: "detached" });
  });

  it("sends the whole theme back with each change, and shows what the studio event brings", async (t) => {
    if (!program) return t.skip();
    await page.getByRole("tab", { name: "Themes" }).click();
    const panel = page.getByTestId("themes-panel");
    const corners = panel.getByLabel("Rounded corners");
    await corners.selectOption("round");
    await page.waitForFunction(
      () => document.querySelector("[data-testid=themes-panel] select[name=themeCornerRadius]")?.value === "round",
    );
    const thickness = panel.getByLabel("Border thickness");
    await thickness.fill("12");
    await thickness.press("Enter");
    await page.waitForFunction(
      () => document.querySelector("[data-testid=themes-panel] input[name=borderThickness]")?.value === "12",
    );
    // Both changes stand: the second theme carried the first one's corners.
    assert.equal(await corners.inputValue(), "round");
    await screenshot(page, "panels-themes");
  });
});

// The program's own side (uploads, the studio's sockets) talks to the local
// service only when it joins the service's studio.
describe("an image added in a studio joined on the service", { timeout: 300_000 }, () => {
  let xvfb, service, program, browser, page;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ xvfb, service, program, browser, page } = await signedInStudio({ studioFromService: true }));
  });

  after(async () => {
    if (page) await writeArtefact("panels-image-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
    await stopAll({ xvfb, service, program, browser });
  });

  it("adds an image: the service keeps the picture, the program draws its own copy, and removing it deletes it there", async (t) => {
    if (!program) return t.skip();
    // The picker is the system's own window: the image goes in through the
    // same command the menu sends once a file is picked.
    const image = join(program.home, "logo picture.png");
    const picture = await page.screenshot({ clip: { x: 0, y: 0, width: 64, height: 32 } });
    await writeFile(image, picture);
    const core = await connectLoopback(program.endpoint, ["studio_event"]);
    const teamId = Object.keys((await service.control("state")).subscriptions)
      .find((key) => key.startsWith("team:"))
      ?.slice(5);
    const addedImage = await core.call("add_image_source", { filePath: image, teamId });
    assert.equal(addedImage.ok, true, JSON.stringify(addedImage));
    await sourceCard(page, "logo picture").waitFor();

    // The studio places it at the address the service answered, at the picture's size.
    // The first studio event after the call may come from before the image was in.
    const { studio, activeSourceNodes } = await core.action("studioState", 60_000, (event) =>
      Object.values(event.studio.graph.sources).some((source) => source.type === "image"),
    );
    core.socket.close();
    const images = Object.values(studio.graph.sources).filter((source) => source.type === "image");
    assert.deepEqual(
      images.map((source) => [source.name, source.width, source.height]),
      [["logo picture", 64, 32]],
      JSON.stringify(images),
    );
    const { url } = images[0];
    assert.ok(url.startsWith(`${service.url}/image-sources/`), url);
    assert.ok(
      activeSourceNodes.some((node) => node.source.id === images[0].id),
      JSON.stringify(activeSourceNodes),
    );
    // The service received the bytes and serves them to the other participants...
    const kept = await fetch(url);
    assert.equal(kept.status, 200);
    assert.deepEqual(Buffer.from(await kept.arrayBuffer()), picture);
    // ...and the program draws from its own copy of that address.
    assert.ok(
      await filesUnder(join(program.home, "data")).then((files) =>
        files.some((file) => readFileSync(file).equals(picture)),
      ),
      "no local copy of the picture",
    );
    assert.doesNotMatch(program.output, new RegExp(`^\\S+ error .*${images[0].id}`, "m"));
    await screenshot(page, "panels-image");

    // Removing its only node removes the source, and the program deletes the
    // picture at the service.
    const card = sourceCard(page, "logo picture");
    await card.getByRole("button", { name: "Actions of logo picture" }).click();
    await card.getByRole("menuitem", { name: "Remove" }).click();
    await card.waitFor({ state: "detached" });
    await waitForOutput(program, /deleted remote image file/);
    assert.equal((await fetch(url)).status, 404);
  });
});
