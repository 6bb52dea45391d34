// A new user's first programme, in Chromium against the real program started
// with the stand-in camera and microphone (a GStreamer plugin on its plugin
// path, as on a machine without capture devices) and joined to the local
// service's studio, as `make run` has it: the camera comes in through the
// add-source menu, a text and an image go over it, and a recording of the
// canvas is listed and holds the camera's moving picture.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import {
  connectLoopback,
  endSuite,
  joinStudioRelay,
  launchBrowser,
  nextOpened,
  openInterface,
  recordedFrames,
  requirements,
  screenshot,
  serviceStudioId,
  standInDevices,
  startLocalService,
  startProgram,
  startXvfb,
  waitForLiveTimer,
  writeArtefact,
} from "./support.mjs";

const run = promisify(execFile);
const kCamera = "Quillmoor Test Camera";
const kMicrophone = "Quillmoor Test Microphone";
const kQuietMicrophone = "Quillmoor Quiet Microphone";
const kResizingCamera = "Quillmoor Resizing Camera";

// Grey pictures, `width` x `height`, one byte a pixel.
class Grey {
  constructor(width, height, bytes) {
    Object.assign(this, { width, height, bytes });
  }
  at(x, y) {
    return this.bytes[y * this.width + x];
  }
}

// Pixels of `box` ({x, y, width, height}, in the pictures' pixels) whose
// grey level differs by more than `threshold` between two pictures.
function changedPixels(a, b, box, threshold = 40) {
  let changed = 0;
  for (let y = Math.max(0, box.y); y < Math.min(a.height, box.y + box.height); y++)
    for (let x = Math.max(0, box.x); x < Math.min(a.width, box.x + box.width); x++)
      if (Math.abs(a.at(x, y) - b.at(x, y)) > threshold) changed++;
  return changed;
}

// Another participant of the service's studio sends remote commands through
// the studio's relay, one after another, each once the relay took it.
async function sendRemoteCommands(service, studioId, commands, { first = 0 } = {}) {
  const socket = await joinStudioRelay(service, studioId, "another-participant");
  try {
    await new Promise((done, fail) => (socket.once("open", done), socket.once("error", fail)));
    for (const [i, data] of commands.entries()) {
      // A message id the program has taken once is not taken again.
      const id = `remote-command-${first + i}`.padEnd(24, "0");
      await new Promise((done, fail) => {
        const timer = setTimeout(() => fail(new Error("the relay never took the remote command")), 30_000);
        const taken = (raw) => {
          const message = JSON.parse(String(raw));
          if (message.kind === "ack" && message.id === id) (clearTimeout(timer), socket.off("message", taken), done());
        };
        socket.on("message", taken);
        socket.send(JSON.stringify({ kind: "msg", id, body: { type: "remoteCommand", data } }));
      });
    }
  } finally {
    socket.close();
  }
}

// A node's rectangle on the 1920 x 1080 canvas, as the studio event gives it.
const boxOf = ({ topLeft, bottomRight }) => ({
  x: topLeft.x,
  y: topLeft.y,
  width: bottomRight.x - topLeft.x,
  height: bottomRight.y - topLeft.y,
});

describe("a programme with the stand-in camera, text and an image, recorded", { timeout: 540_000 }, () => {
  // The page's socket to the program, passed on; a command `refused` names
  // is answered with a refusal instead, as the program refuses one.
  let refused = null;
  function refusing(socket) {
    const server = socket.connectToServer();
    socket.onMessage((text) => {
      const call = JSON.parse(String(text));
      if (Array.isArray(call) && refused?.(call[1]))
        return socket.send(JSON.stringify({ id: call[0], ok: false, error: "refused" }));
      server.send(text);
    });
    server.onMessage((text) => socket.send(text));
  }
  let xvfb, service, program, browser, page, core;

  before(async (t) => {
    if (!requirements(t)) return;
    const plugin = standInDevices && join(standInDevices, "libgstquillmoorstandindevices.so");
    if (!plugin || !existsSync(plugin))
      throw new Error(`Missing the stand-in devices' plugin (QUILLMOOR_STAND_IN_DEVICES=${standInDevices})`);
    xvfb = await startXvfb();
    service = await startLocalService();
    program = await startProgram(xvfb.display, service, { standInDevices: true });
    browser = await launchBrowser();
    core = await connectLoopback(program.endpoint, ["studio_event"]);
    // Signed in as the sign-in round trip leaves the program, in the
    // service's studio: the page's own load of it waits for the same join.
    while (!(await core.call("is_app_state_ready")).ok) await new Promise((done) => setTimeout(done, 100));
    const { jwt } = await service.control("session", {});
    const stored = await core.call("set_auth_token", { token: jwt });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    const joined = await core.call("get_studio_state", { id: await serviceStudioId(service) });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    page = await openInterface(browser, program, service, { path: "/studio", routeSocket: refusing });
    await page.getByTestId("scenes-panel").getByTestId("scene").first().waitFor({ timeout: 120_000 });
  });

  after(async () => {
    core?.socket.close();
    if (program) await writeArtefact("camera-program.txt", program.output).catch(() => undefined);
    await endSuite({ pages: page ? [page] : [], prefix: "camera-", browser, program, others: [service, xvfb] });
  });

  const menu = () => page.getByRole("dialog", { name: "Add source" });
  const openMenu = async () => {
    await page.getByTestId("sources-panel").getByRole("button", { name: "Add source" }).click();
    await menu().waitFor();
  };
  const closeMenu = async () => {
    await menu().getByRole("button", { name: "Close" }).click();
    await menu().waitFor({ state: "detached" });
  };
  const card = (name) => page.getByTestId("sources-panel").getByTestId("source-card").filter({ hasText: name });
  // The first studio event in which `where` holds for the studio.
  const studioWhere = (where) => core.action("studioState", 60_000, (e) => where(e.studio));
  // The first studio event after the `since`-th action in which `where` holds.
  const studioAfter = (since, where) =>
    core.action("studioState", 60_000, (e) => core.actions.indexOf(e) >= since && where(e.studio));
  const devicesSources = (studio) => Object.values(studio.graph.sources).filter((s) => s.type === "devices");
  let hostNode;
  let recording;

  it("offers the stand-in camera and microphone by name in the add-source menu", async (t) => {
    if (!program) return t.skip();
    await openMenu();
    await menu().getByRole("menuitem", { name: "Extra Cameras" }).click();
    const cameras = menu().getByRole("menu", { name: "Extra Cameras" });
    // Listed by name (a machine's own capture devices may be listed beside them).
    assert.ok((await cameras.getByRole("menuitem").allTextContents()).includes(kCamera));
    await menu().getByRole("menuitem", { name: "Extra Mics" }).click();
    const mics = menu().getByRole("menu", { name: "Extra Mics" });
    assert.ok((await mics.getByRole("menuitem").allTextContents()).includes(kMicrophone));
    assert.equal(await menu().getByRole("menuitem", { name: "Host" }).isEnabled(), true);
    await screenshot(page, "camera-add-source-menu");
    await closeMenu();
  });

  it("adds the host's camera through the menu, and names it in the inspector and the camera picker", async (t) => {
    if (!program) return t.skip();
    await openMenu();
    await menu().getByRole("menuitem", { name: "Host" }).click();
    const event = await studioWhere((studio) => devicesSources(studio).some((s) => s.video?.deviceName === kCamera));
    const [host] = devicesSources(event.studio);
    assert.deepEqual(
      [host.name, host.video.width, host.video.height, host.isExtra],
      ["Host", 320, 240, false],
      JSON.stringify(host),
    );
    hostNode = event.activeSourceNodes.find((n) => n.source.id === host.id);
    assert.ok(hostNode?.rect, JSON.stringify(event.activeSourceNodes));
    // The dynamic scene's Solo layout gives the lone camera its one slot, the
    // whole canvas, and the node is shown where it is drawn.
    const { x, y, width, height } = boxOf(hostNode.rect);
    assert.ok(
      Math.abs(x) < 0.5 && Math.abs(y) < 0.5 && Math.abs(width - 1920) < 0.5 && Math.abs(height - 1080) < 0.5,
      JSON.stringify(hostNode.rect),
    );
    const frame = page.locator(`[data-testid=stage-frame][data-node-id="${hostNode.node.id}"]`);
    await frame.waitFor();
    // The program has not reported the camera's stream failing.
    assert.doesNotMatch(program.output, /Failed to create element for device|No compatible video/);

    // The inspector names the camera, and its picker offers the stand-in.
    await frame.getByTestId("stage-move").click();
    const inspector = page.getByTestId("inspector");
    await inspector.getByText(kCamera).waitFor();
    await inspector.getByRole("button", { name: "Switch camera" }).click();
    const picker = page.getByRole("dialog", { name: "Switch camera" });
    const devices = picker.getByRole("combobox", { name: "Device" });
    await devices.waitFor();
    assert.ok((await devices.locator("option").allTextContents()).includes(kCamera));
    await picker.getByRole("button", { name: "Close" }).click();
    await picker.waitFor({ state: "detached" });
    await inspector.getByRole("button", { name: "Close inspector" }).click();

    await screenshot(page, "camera-host-added");
  });

  it("tells the user that the host's camera and microphone are already in the scene, instead of adding them again", async (t) => {
    if (!program || !hostNode) return t.skip();
    for (const [submenu, device, text] of [
      ["Extra Cameras", kCamera, "This camera is already added to the scene"],
      ["Extra Mics", kMicrophone, "This microphone is already added to the scene"],
    ]) {
      await openMenu();
      await menu().getByRole("menuitem", { name: submenu }).click();
      await menu().getByRole("menu", { name: submenu }).getByRole("menuitem", { name: device }).click();
      const notice = page.getByTestId("toast-error").filter({ hasText: text });
      await notice.waitFor();
      await notice.getByRole("button", { name: "Close" }).click();
    }
    assert.equal(await card(kCamera).count(), 0);
    assert.equal(await card(kMicrophone).count(), 0);
  });

  it("puts a text and an image over it, records 10 s and lists the MP4", async (t) => {
    if (!program || !hostNode) return t.skip();
    await openMenu();
    await menu().getByRole("menuitem", { name: "Text" }).click();
    await card("Text").waitFor();
    const image = join(program.home, "badge.png");
    await writeFile(image, await page.screenshot({ clip: { x: 0, y: 0, width: 96, height: 48 } }));
    await program.answerDialogs({ paths: [image] });
    await openMenu();
    await menu().getByRole("menuitem", { name: "Image" }).click();
    await card("badge").waitFor({ timeout: 60_000 });
    // The image comes in over the whole canvas: the user makes it a small
    // badge in the corner beside the camera.
    await card("badge").locator(".source-name").click();
    const inspector = page.getByTestId("inspector");
    await inspector.getByRole("tab", { name: "Layout" }).click();
    for (const [name, value] of [
      ["width", "200"],
      ["x", "1710"],
      ["y", "0"],
    ]) {
      const field = inspector.locator(`input[name=${name}]`);
      await field.fill(value);
      await field.press("Enter");
      await page.waitForFunction(
        ([n, v]) => document.querySelector(`[data-testid=inspector] input[name=${n}]`)?.value === v,
        [name, value],
      );
    }
    await inspector.getByRole("button", { name: "Close inspector" }).click();
    await screenshot(page, "camera-composed");

    const controls = page.getByTestId("live-controls");
    const since = Date.now();
    await controls.getByRole("button", { name: "Record", exact: true }).click();
    await controls.getByRole("button", { name: "End recording" }).waitFor();
    await waitForLiveTimer(page, 10, { since });
    const ending = Date.now();
    await controls.getByRole("button", { name: "End recording" }).click();
    await controls.getByRole("button", { name: "Record", exact: true }).waitFor();
    const ended = Date.now();
    await page.getByRole("link", { name: "Recordings" }).click();
    await page.getByTestId("recording").first().waitFor();
    // How long the user waits for an ended recording, kept among the artefacts.
    await writeArtefact(
      "recording-end.txt",
      `End recording -> Record shown: ${ended - ending} ms; -> listed: ${Date.now() - ending} ms\n`,
    );
    assert.equal(await page.getByTestId("recording").count(), 1);
    await screenshot(page, "camera-recordings");

    const movies = join(program.home, "Movies");
    const written = readdirSync(movies).filter((name) => name.endsWith(".mp4"));
    assert.equal(written.length, 1, readdirSync(movies).join(", "));
    // The list names the file, and its button shows the folder that holds it.
    assert.equal(await page.getByTestId("recording-path").first().textContent(), join(movies, written[0]));
    const openedBefore = existsSync(program.opened)
      ? readFileSync(program.opened, "utf8").split("\n").filter(Boolean).length
      : 0;
    await page.getByTestId("recording").first().getByRole("button", { name: "View recording" }).click();
    assert.equal(await nextOpened(program, openedBefore), movies);
    const { stdout: report } = await run("gst-discoverer-1.0", [join(movies, written[0])], { timeout: 60_000 });
    assert.match(report, /video #\d+: H\.264/, report);
    assert.match(report, /audio #\d+: MPEG-4 AAC/, report);
    const [, seconds] = report.match(/Duration: \d+:\d+:(\d+\.\d+)/) ?? [];
    assert.ok(Number(seconds) >= 9, report);

    recording = join(movies, written[0]);
  });

  // On a busy machine the recording takes fewer of the engine's frames and
  // holds each longer, but the camera must still move in it.
  it("holds the camera's moving picture under the badge that stands still", async (t) => {
    if (!recording) return t.skip();
    // What the engine drew on the main canvas, frame by frame.
    const frames = (await recordedFrames(recording, { width: 192, height: 108, format: "GRAY8" })).map(
      (bytes) => new Grey(192, 108, bytes),
    );
    assert.ok(frames.length >= 9, `${frames.length} frames`);
    const whole = { x: 0, y: 0, width: 192, height: 108 };
    const badge = { x: 172, y: 1, width: 18, height: 8 };
    const moved = frames.map((frame) => changedPixels(frames[0], frame, whole));
    // The frames side by side, as a grey picture to look at.
    const strip = Buffer.alloc(192 * 108 * frames.length);
    frames.forEach((frame, i) => {
      for (let y = 0; y < 108; y++) frame.bytes.copy(strip, (y * frames.length + i) * 192, y * 192, (y + 1) * 192);
    });
    await writeArtefact(
      "camera-recorded-frames.pgm",
      Buffer.concat([Buffer.from(`P5 ${192 * frames.length} 108 255\n`), strip]),
    );
    assert.ok(Math.max(...moved) > 20, `the recorded camera stands still: ${moved.join(", ")} pixels changed`);
    // The encoder's noise touches a pixel or two of the badge now and then (a
    // frame of a fast-moving camera at the recording's rate); a badge that
    // moved or went would change most of its 144.
    const badgeChanges = frames.map((frame) => changedPixels(frames[0], frame, badge));
    assert.ok(Math.max(...badgeChanges) <= 4, `the badge moved: ${badgeChanges.join(", ")} of its pixels changed`);
  });

  // Back from the recordings to the studio, as the user goes.
  const backToStudio = async () => {
    if (new URL(page.url()).pathname === "/studio") return;
    await page.getByRole("link", { name: "Studio", exact: true }).click();
    await page.getByTestId("audio-mixer").waitFor();
  };

  it("shows a microphone's sound on its card's activity bars, and no bars on a text", async (t) => {
    if (!hostNode) return t.skip();
    await backToStudio();
    // The host's microphone is taken: the quiet one comes in as an extra.
    await openMenu();
    await menu().getByRole("menuitem", { name: "Extra Mics" }).click();
    await menu().getByRole("menu", { name: "Extra Mics" }).getByRole("menuitem", { name: kQuietMicrophone }).click();
    const mic = card(kQuietMicrophone);
    await mic.getByRole("img", { name: `Activity of ${kQuietMicrophone}` }).waitFor();
    // Its tone lifts the bars over their resting heights (0.2, 0.6, 0.2).
    const bars = () =>
      mic
        .getByTestId("source-activity")
        .evaluate((indicator) => [...indicator.children].map((bar) => parseFloat(bar.style.height) / 100));
    await page.waitForFunction((name) => {
      const shown = [...document.querySelectorAll("[data-testid=sources-panel] [data-testid=source-card]")].find((c) =>
        c.textContent.includes(name),
      );
      const heights = [...(shown?.querySelectorAll(".activity-bar") ?? [])].map((b) => parseFloat(b.style.height));
      return heights.length === 3 && heights[0] > 30 && heights[1] > 65 && heights[2] > 30;
    }, kQuietMicrophone);
    const [left, middle, right] = await bars();
    assert.ok(middle > left && left === right, JSON.stringify([left, middle, right]));
    await screenshot(page, "camera-activity");
    assert.equal(await card("Text").getByTestId("source-activity").count(), 0);
    await mic.getByRole("button", { name: `Actions of ${kQuietMicrophone}` }).click();
    await mic.getByRole("menuitem", { name: "Remove" }).click();
    await mic.waitFor({ state: "detached" });
  });

  // The meter draws only while its bars move: the steady tone of the
  // host's microphone still stands as a bar, drawn from the bottom up.
  it("shows the host's microphone on its strip's level meter", async (t) => {
    if (!hostNode) return t.skip();
    await backToStudio();
    const meter = page.locator(`[data-testid=mixer-strip][data-source-id="${hostNode.source.id}"] canvas.level-meter`);
    // The drawn rows of the meter's first bar, counted from its bottom up to
    // the first one left empty: 20 or more, short of the top for the tone's
    // level (Playwright's time limit otherwise).
    await page.waitForFunction(
      (canvas) => {
        const { data, width, height } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        let standing = 0;
        while (standing < height && data[((height - 1 - standing) * width + 2) * 4 + 3] > 0) standing++;
        return standing >= 20 && standing < height;
      },
      await meter.elementHandle(),
    );
    await screenshot(page, "camera-level-meter");
  });

  it("asks before it grants another participant's request to unmute the host's microphone", async (t) => {
    if (!hostNode) return t.skip();
    await backToStudio();
    const hostId = hostNode.source.id;
    const strip = page.locator(`[data-testid=mixer-strip][data-source-id="${hostId}"]`);
    await strip.getByRole("button", { name: "Audio options of Host" }).click();
    const beforeMute = core.actions.length;
    await strip.getByRole("menuitem", { name: "Mute" }).click();
    await studioAfter(beforeMute, (studio) => studio.graph.sources[hostId]?.audio?.mute === true);
    await strip.getByText("Muted", { exact: true }).waitFor();

    const keys = await core.call("get_client_keys");
    assert.equal(keys.ok, true, JSON.stringify(keys));
    const own = (typeof keys.value === "string" ? JSON.parse(keys.value) : keys.value).clientId;
    const command = (toClientId, audio, video) => ({
      fromClientId: "another-participant-of-the-suite",
      toClientId,
      command: { type: "unmute", audio, video },
    });
    // Every participant hears of every request: one meant for someone else asks nothing.
    await sendRemoteCommands(service, await serviceStudioId(service), [
      command("someone-else", false, true),
      command(own, true, false),
    ]);
    const toast = page.getByTestId("toast-unmuteRequest");
    await toast.getByText("A participant asks you to unmute your microphone").waitFor();
    assert.equal(await page.getByTestId("toast-unmuteRequest").count(), 1);
    // Granted while the program refuses the unmute: the user is told, and stays muted.
    refused = (name) => name === "set_audio_mute";
    try {
      await toast.getByRole("button", { name: "Unmute" }).click();
      const notice = page.getByTestId("toast-error").filter({ hasText: "Failed to unmute" });
      await notice.waitFor();
      await notice.getByRole("button", { name: "Close" }).click();
    } finally {
      refused = null;
    }
    await strip.getByText("Muted", { exact: true }).waitFor();
    await sendRemoteCommands(service, await serviceStudioId(service), [command(own, true, false)], { first: 2 });
    await toast.getByText("A participant asks you to unmute your microphone").waitFor();
    // Nothing changes until the user agrees.
    await strip.getByText("Muted", { exact: true }).waitFor();
    await screenshot(page, "camera-unmute-request");
    const beforeUnmute = core.actions.length;
    await toast.getByRole("button", { name: "Unmute" }).click();
    await studioAfter(beforeUnmute, (studio) => studio.graph.sources[hostId]?.audio?.mute === false);
    await strip.getByText("Muted", { exact: true }).waitFor({ state: "detached" });
    await toast.waitFor({ state: "detached" });
  });

  it("takes the host's sound from another microphone through the mixer, and switches its camera in its scene only", async (t) => {
    if (!hostNode) return t.skip();
    await backToStudio();
    const hostId = hostNode.source.id;
    const strip = page.locator(`[data-testid=mixer-strip][data-source-id="${hostId}"]`);
    await strip.getByRole("button", { name: "Audio options of Host" }).click();
    await strip.getByRole("menuitem", { name: "Microphone" }).click();
    const microphones = strip.getByRole("menu", { name: "Microphone of Host" });
    assert.equal(
      await microphones.getByRole("menuitemradio", { name: kMicrophone }).getAttribute("aria-checked"),
      "true",
    );
    await microphones.getByRole("menuitemradio", { name: kQuietMicrophone }).click();
    const quiet = await studioWhere((studio) => studio.graph.sources[hostId]?.audio?.deviceName === kQuietMicrophone);
    // The same source in the same place: only its microphone changed.
    assert.equal(quiet.studio.graph.sources[hostId].video.deviceName, kCamera);
    const frame = page.locator(`[data-testid=stage-frame][data-node-id="${hostNode.node.id}"]`);
    // The text and the image lie over the camera's middle: its corner is free.
    await frame.getByTestId("stage-move").click({ position: { x: 40, y: 40 } });
    const inspector = page.getByTestId("inspector");
    await inspector.getByText(kQuietMicrophone).waitFor();

    // Another camera, asked for this source only.
    await inspector.getByRole("button", { name: "Switch camera" }).click();
    const picker = page.getByRole("dialog", { name: "Switch camera" });
    await picker.getByText("Apply change to all scenes?").waitFor();
    assert.equal(await picker.getByRole("checkbox").count(), 0);
    const options = await picker.getByRole("combobox", { name: "Device" }).locator("option").allTextContents();
    assert.ok(options.includes(kResizingCamera), options.join(", "));
    await picker.getByRole("combobox", { name: "Device" }).selectOption({ label: kResizingCamera });
    await picker.getByRole("button", { name: "This source only" }).click();
    await picker.waitFor({ state: "detached" });
    const switched = await studioWhere((studio) => {
      const node = studio.graph.nodes[hostNode.node.id];
      return studio.graph.sources[node?.sourceId]?.video?.deviceName === kResizingCamera;
    });
    assert.ok(switched.activeSourceNodes.some((n) => n.node.id === hostNode.node.id));
    await inspector.getByText(kResizingCamera).waitFor();
    await screenshot(page, "camera-switched");
    await inspector.getByRole("button", { name: "Close inspector" }).click();
  });
});
