// The interface in Chromium against the program joined to the local
// service's studio, as a new user's `make run` has it: edits travel through
// the multiplayer link and the relay, and recording runs beside the service.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  connectLoopback,
  openInterface,
  requirements,
  screenshot,
  serviceStudioId,
  signInThroughBrowser,
  silentWav,
  startAll,
  stopAll,
  waitForLiveTimer,
  writeArtefact,
} from "./support.mjs";

const sourcesOf = (event) => Object.values(event.studio.graph.sources ?? {});

describe("the studio joined on the local service", { timeout: 540_000 }, () => {
  let xvfb, service, program, browser, page, core;
  // Every answer of the service the page saw refused for want of a session or a right.
  const refused = [];

  before(async (t) => {
    if (!requirements(t)) return;
    ({ xvfb, service, program, browser } = await startAll({ studioFromService: true }));
    page = await openInterface(browser, program, service);
    page.on("response", (response) => {
      if (response.status() === 401 || response.status() === 403)
        refused.push(`${response.status()} ${response.request().method()} ${response.url()}`);
    });
    // The first screen waits for the program to build its engines.
    await page.waitForURL("**/login", { timeout: 120_000 });
    await signInThroughBrowser(page, program, 0);
    await page.getByTestId("scenes-panel").getByTestId("scene").first().waitFor({ timeout: 120_000 });
    core = await connectLoopback(program.endpoint, ["studio_event"]);
  });

  after(async () => {
    core?.socket.close();
    if (page) await writeArtefact("service-studio-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
    await stopAll({ xvfb, service, program, browser });
  });

  const scenes = () => page.getByTestId("scenes-panel");
  const controls = () => page.getByTestId("live-controls");
  const onLoginScreen = () => page.getByRole("button", { name: "Log in with Google" }).isVisible();

  it("adds a scene and a text to it: both come back in the studio event, show on screen and stay", async (t) => {
    if (!program) return t.skip();
    await scenes().getByRole("button", { name: "Add scene" }).click();
    await scenes().getByRole("menuitem", { name: "Scene", exact: true }).click();
    const withScene = await core.action("studioState", 60_000, (event) =>
      sourcesOf(event).some((source) => source.type === "scene" && source.name === "Scene"),
    );
    const added = sourcesOf(withScene).find((source) => source.type === "scene" && source.name === "Scene");
    const card = scenes().locator(`[data-testid=scene][data-scene-id="${added.id}"]`);
    await card.getByRole("button", { name: "Scene", exact: true }).click();
    await page.waitForFunction(
      (id) => document.querySelector("[data-testid=scene][aria-current=true]")?.getAttribute("data-scene-id") === id,
      added.id,
    );

    await page.getByRole("button", { name: "Add source" }).click();
    await page.getByRole("dialog", { name: "Add source" }).getByRole("menuitem", { name: "Text" }).click();
    const event = await core.action("studioState", 60_000, (event) =>
      sourcesOf(event).some((source) => source.type === "text"),
    );
    const text = sourcesOf(event).find((source) => source.type === "text");
    assert.equal(event.studio.settings.activeSceneId, added.id);
    assert.ok(
      event.activeSourceNodes.some((node) => node.source.id === text.id),
      JSON.stringify(event.activeSourceNodes),
    );
    await page.getByTestId("sources-panel").getByTestId("source-card").filter({ hasText: text.name }).waitFor();

    // The studio the program holds now is the service's answer to both edits.
    const held = await core.call("get_studio_state", { id: await serviceStudioId(service) });
    assert.equal(held.ok, true, JSON.stringify(held));
    const now = typeof held.value === "string" ? JSON.parse(held.value) : held.value;
    assert.ok(
      sourcesOf(now).some((source) => source.id === added.id),
      JSON.stringify(now.studio.graph.sources),
    );
    assert.ok(
      sourcesOf(now).some((source) => source.id === text.id),
      JSON.stringify(now.studio.graph.sources),
    );
    assert.equal(await card.getAttribute("aria-current"), "true");
    await screenshot(page, "service-studio-edited");
  });

  it("adds an image whose card's preview the page leaves clear for the engine to draw beneath", async (t) => {
    if (!program) return t.skip();
    const image = join(program.home, "card picture.png");
    await writeFile(image, await page.screenshot({ clip: { x: 0, y: 0, width: 64, height: 32 } }));
    const teamId = Object.keys((await service.control("state")).subscriptions)
      .find((key) => key.startsWith("team:"))
      ?.slice(5);
    const added = await core.call("add_image_source", { filePath: image, teamId });
    assert.equal(added.ok, true, JSON.stringify(added));
    const event = await core.action("studioState", 60_000, (event) =>
      sourcesOf(event).some((source) => source.name === "card picture"),
    );
    const picture = sourcesOf(event).find((source) => source.name === "card picture");
    const preview = page.getByTestId("sources-panel").locator(`.source-preview[data-preview-source="${picture.id}"]`);
    await preview.waitFor();
    // The engine draws the preview under the page: every element at the
    // preview's place, from the preview up to the root, paints nothing there.
    const painted = await preview.evaluate((element) => {
      const found = [];
      for (let at = element; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        const alpha = style.backgroundColor.match(/rgba?\(([^)]*)\)/)?.[1].split(",")[3];
        const opaque = style.backgroundColor !== "transparent" && (alpha === undefined || Number(alpha) > 0);
        if (opaque || style.backgroundImage !== "none")
          found.push(
            `${at.tagName.toLowerCase()}.${[...at.classList].join(".")} ${style.backgroundColor} ${style.backgroundImage}`,
          );
      }
      return found;
    });
    assert.deepEqual(painted, []);
    assert.equal(await preview.getAttribute("data-preview-graphics"), "true");
    assert.doesNotMatch(program.output, /Failed to (upsert|create) canvas/);
  });

  it("adds a file of this machine: the service relays it back and it stays in the studio and the mixer", async (t) => {
    if (!program) return t.skip();
    const file = join(program.home, "quiet.wav");
    await writeFile(file, silentWav());
    const added = await core.call("add_file_source", { filePath: file, isRemote: false });
    assert.equal(added.ok, true, JSON.stringify(added));
    const strip = page.getByTestId("mixer-strip").filter({ hasText: "quiet.wav" });
    await strip.locator("output").getByText("100%").waitFor();
    // An edit after it comes back as a whole studio built from the service's
    // copy: the file is still there, with the volume the edit set.
    await strip.getByRole("slider", { name: "Volume of quiet.wav" }).press("ArrowLeft");
    await strip.locator("output").getByText("99%").waitFor();
    const held = await core.call("get_studio_state", { id: await serviceStudioId(service) });
    assert.equal(held.ok, true, JSON.stringify(held));
    const now = typeof held.value === "string" ? JSON.parse(held.value) : held.value;
    assert.deepEqual(
      sourcesOf(now)
        .filter((source) => source.type === "file")
        .map((source) => source.name),
      ["quiet.wav"],
    );
    assert.doesNotMatch(program.output, /Refused state change .*\(AddSubgraph\)/);
  });

  it("says when the studio's link is down; an edit made meanwhile reaches the service once the relay is back", async (t) => {
    if (!program) return t.skip();
    const linkDown = page.getByTestId("studio-link-down");
    const studioId = await serviceStudioId(service);
    const held = await core.call("get_studio_state", { id: studioId });
    const sceneId = (typeof held.value === "string" ? JSON.parse(held.value) : held.value).studio.settings
      .activeSceneId;
    const endRelay = async () => {
      const { relay } = await service.control("state");
      process.kill(relay.pid, "SIGKILL");
      await linkDown.waitFor({ timeout: 60_000 });
      return relay.pid;
    };

    const first = await endRelay();
    await screenshot(page, "service-studio-link-down");
    const renamed = await core.call("set_source_name", { id: sceneId, name: "Named while the relay was down" });
    assert.equal(renamed.ok, true, JSON.stringify(renamed));
    await scenes().getByRole("button", { name: "Named while the relay was down", exact: true }).waitFor();
    await service.control("relay", { notPid: first });
    await linkDown.waitFor({ state: "detached", timeout: 60_000 });

    // The relay that starts next knows only what the service kept: the
    // studio the program syncs to after it is the service's, with the name.
    const seen = core.actions.length;
    await service.control("relay", { notPid: await endRelay() });
    await linkDown.waitFor({ state: "detached", timeout: 60_000 });
    const resynced = await core.action(
      "studioState",
      60_000,
      (event) =>
        core.actions.indexOf(event) >= seen &&
        event.studio.graph.sources[sceneId]?.name === "Named while the relay was down",
    );
    assert.equal(resynced.studio.settings.activeSceneId, sceneId);
    assert.equal(await onLoginScreen(), false);
    assert.deepEqual(refused, []);
  });

  it("records twice and stays signed in, the timer counting each recording from its own start", async (t) => {
    if (!program) return t.skip();
    for (const round of [1, 2]) {
      const since = Date.now();
      await controls().getByRole("button", { name: "Record", exact: true }).click();
      await controls().getByRole("button", { name: "End recording" }).waitFor();
      const timer = page.getByTestId("live-timer");
      await waitForLiveTimer(page, 3, { since });
      await screenshot(page, `service-studio-recording-${round}`);
      // Still the studio, and the session the page started with.
      assert.equal(new URL(page.url()).pathname, "/studio");
      assert.equal(await onLoginScreen(), false);
      await controls().getByRole("button", { name: "End recording" }).click();
      await controls().getByRole("button", { name: "Record", exact: true }).waitFor();
      await timer.waitFor({ state: "detached" });
    }
    assert.deepEqual(refused, []);
    assert.equal(await onLoginScreen(), false);
  });
});
