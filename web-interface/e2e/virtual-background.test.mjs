// A camera's virtual background as the user sees it: in Chromium against the
// real program, started with the stand-in devices and joined to the local
// service's studio, the user adds the portrait camera (a still photograph of
// a person, so that segmentation finds one), opens its "Virtual Background"
// tab and picks Blur, then "Image 1", then switches it off, while the
// programme is recorded. What each choice does is read from the program's
// window on its X server, where the engine draws the programme under its own
// page's stage, and then from the recording, which must hold each look in
// turn. On software GL the network takes hundreds of milliseconds a frame:
// every look waits for the picture to change, frame after frame, never for a
// time.
//
// While the program cannot build its segmentation network, a blur that
// arrives other than through the tab (the studio loaded with it on, another
// participant's edit) is told to the user in a notice after the camera's
// name, and a choice in the tab that needs the network is answered with the
// reason, which the tab shows.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { captureScreen, endProgram, startParticipant, windowOf } from "./duo-support.mjs";
import {
  artefacts,
  endSuite,
  joinStudioRelay,
  launchBrowser,
  openInterface,
  recordedFrames,
  requirements,
  screenshot,
  serviceStudioId,
  standInDevices,
  startLocalService,
  startXvfb,
  waitForLiveTimer,
  writeArtefact,
} from "./support.mjs";

const kPortraitCamera = "Quillmoor Portrait Camera";
const kPortraitPicture = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
// The program's first replacement picture, as it carries it.
const kImage1 = join(import.meta.dirname, "../../graphics-engine/resources/backgrounds/image-bg-1.jpg");

// Places of the portrait camera's picture (640 x 360: the photograph in the
// middle between black bars), as fractions of its width and height, where
// the person and the wall behind them are far from the edge between them.
const kPlaces = {
  // The flag beside the person: stars and stripes, much detail.
  flag: { u: 172 / 640, v: 10 / 360, w: 68 / 640, h: 170 / 360 },
  // The plain wall on the other side.
  wall: { u: 400 / 640, v: 10 / 360, w: 60 / 640, h: 160 / 360 },
  // Eyes, glasses and mouth.
  face: { u: 290 / 640, v: 100 / 360, w: 70 / 640, h: 75 / 360 },
};

// The programme's canvas on the screen: the page reports its canvas box in
// its own viewport; the engine scales that to its window, which stands on
// the screen where the X server mapped it.
function programmeOnScreen(window, coords) {
  const { viewport, canvasBox } = coords;
  const sx = window.width / viewport.width;
  const sy = window.height / viewport.height;
  return {
    x: window.x + canvasBox.x * sx,
    y: window.y + canvasBox.y * sy,
    width: canvasBox.width * sx,
    height: canvasBox.height * sy,
  };
}

// A place of the camera (which fills the programme) in the pixels of the
// screen or of a recorded frame.
function screenBox(programme, { u, v, w, h }) {
  return {
    x: Math.round(programme.x + u * programme.width),
    y: Math.round(programme.y + v * programme.height),
    width: Math.round(w * programme.width),
    height: Math.round(h * programme.height),
  };
}

function* pixels(box) {
  for (let y = box.y; y < box.y + box.height; y++) for (let x = box.x; x < box.x + box.width; x++) yield [x, y];
}

// The colour at a screen pixel.
const rgbAt = (screen, x, y) => screen.at(x, y);

// Mean absolute luma difference to the right and lower neighbours: how much
// detail a place shows.
function detail(screen, box) {
  let sum = 0;
  let count = 0;
  for (const [x, y] of pixels({ ...box, width: box.width - 1, height: box.height - 1 })) {
    const here = screen.luma(x, y);
    sum += Math.abs(screen.luma(x + 1, y) - here) + Math.abs(screen.luma(x, y + 1) - here);
    count++;
  }
  return sum / count;
}

// The share of a place's pixels whose colour is within `tolerance` (in every
// channel) of `expected(x, y)`.
function shareNear(screen, box, expected, tolerance) {
  let near = 0;
  let count = 0;
  for (const [x, y] of pixels(box)) {
    const want = expected(x, y);
    const got = rgbAt(screen, x, y);
    if (got.every((c, i) => Math.abs(c - want[i]) <= tolerance)) near++;
    count++;
  }
  return near / count;
}

// What an earlier look showed at each pixel.
const asIn = (look) => (x, y) => rgbAt(look.screen, x, y);

// A recorded frame of RGB rows, read as a screen is.
function asScreen(bytes, width) {
  const index = (x, y) => (y * width + x) * 3;
  return {
    at: (x, y) => [...bytes.subarray(index(x, y), index(x, y) + 3)],
    luma: (x, y) => (bytes[index(x, y)] * 3 + bytes[index(x, y) + 1] * 6 + bytes[index(x, y) + 2]) / 10,
  };
}

describe("a camera's virtual background, chosen in its inspector tab", { timeout: 840_000 }, () => {
  let xvfb, service, program, browser, page, core, studioId, viewport;

  before(async (t) => {
    if (!requirements(t)) return;
    const plugin = standInDevices && join(standInDevices, "libgstquillmoorstandindevices.so");
    if (!plugin || !existsSync(plugin))
      throw new Error(`Missing the stand-in devices' plugin (QUILLMOOR_STAND_IN_DEVICES=${standInDevices})`);
    if (!existsSync(kPortraitPicture)) {
      const reason = `the sample pictures of python-matplotlib-data are missing (${kPortraitPicture})`;
      if (process.env.QUILLMOOR_TEST_NO_SAMPLE_PICTURES === "1" && process.env.CI !== "true") return t.skip(reason);
      throw new Error(`${reason}; scripts/install-deps.sh installs them`);
    }
    xvfb = await startXvfb();
    service = await startLocalService();
    studioId = await serviceStudioId(service);
    // Signed in before, so that the program's own page shows the studio too:
    // the programme shows through its stage, which lies where the stage of
    // a page of the same size lies.
    const participant = await startParticipant("vb", service, studioId, { xvfb });
    ({ program, core } = participant);
    viewport = participant.canvas.viewport;
    browser = await launchBrowser();
    page = await openStudio();
  });

  // The user's page on the studio, as large as the program's own.
  const openStudio = async () => {
    const opened = await openInterface(browser, program, service, { path: "/studio", viewport });
    await opened.getByTestId("scenes-panel").getByTestId("scene").first().waitFor({ timeout: 120_000 });
    return opened;
  };

  after(async () => {
    // Where the pages said their canvas lies, for a look that went wrong.
    const reports = (core?.received ?? []).filter(
      (e) => e.event === "graphics-input" && e.payload?.type === "elementResized",
    );
    await writeArtefact("vb-canvas-reports.json", JSON.stringify(reports, null, 1)).catch(() => undefined);
    core?.socket.close();
    if (program) await writeArtefact("vb-program.txt", program.output).catch(() => undefined);
    await endSuite({ pages: page ? [page] : [], prefix: "vb-", browser, program, others: [service, xvfb] });
  });

  const menu = () => page.getByRole("dialog", { name: "Add source" });
  const inspector = () => page.getByTestId("inspector");
  const studioAfter = (since, where) =>
    core.action("studioState", 120_000, (e) => core.actions.indexOf(e) >= since && where(e.studio));
  let camera;

  // Where the programme lies on the screen now: the page's latest report.
  const programme = async () => {
    const reports = core.received.filter(
      (e) =>
        e.event === "graphics-input" &&
        e.payload?.type === "elementResized" &&
        e.payload.key?.canvasId === "main-canvas" &&
        e.payload.coords?.canvasBox?.width > 0,
    );
    assert.ok(reports.length > 0, "the page never reported its canvas");
    return programmeOnScreen(await windowOf(xvfb.display), reports.at(-1).payload.coords);
  };

  // Looks at the screen, frame after frame, until `ready(look, previous)`
  // holds for what the camera's places show; answers that look. A look has
  // the screen, the programme's box and each place's box; `previous` is the
  // look before it (null at first).
  const lookUntil = async (name, ready, timeoutMs = 300_000) => {
    const deadline = Date.now() + timeoutMs;
    const seen = [];
    let previous = null;
    for (;;) {
      const where = await programme();
      const screen = await captureScreen(xvfb.display);
      const boxes = Object.fromEntries(Object.entries(kPlaces).map(([key, place]) => [key, screenBox(where, place)]));
      const look = { screen, programme: where, boxes };
      const verdict = ready(look, previous);
      previous = look;
      if (verdict === true) {
        await captureScreen(xvfb.display, { name: `vb-${name}` });
        return look;
      }
      seen.push(verdict);
      if (Date.now() > deadline) {
        await captureScreen(xvfb.display, { name: `vb-${name}-failed` });
        throw new Error(`${name}: the programme never showed it; last looks: ${seen.slice(-5).join(" | ")}`);
      }
    }
  };

  let plain;
  let plainDetail;

  it("adds the portrait camera, which fills the programme with its picture", async (t) => {
    if (!program) return t.skip();
    await page.getByTestId("sources-panel").getByRole("button", { name: "Add source" }).click();
    await menu().waitFor();
    await menu().getByRole("menuitem", { name: "Extra Cameras" }).click();
    const cameras = menu().getByRole("menu", { name: "Extra Cameras" });
    const offered = await cameras.getByRole("menuitem").allTextContents();
    assert.ok(offered.includes(kPortraitCamera), offered.join(", "));
    const since = core.actions.length;
    await cameras.getByRole("menuitem", { name: kPortraitCamera }).click();
    const event = await studioAfter(since, (studio) =>
      Object.values(studio.graph.sources).some((s) => s.type === "devices" && s.video?.deviceName === kPortraitCamera),
    );
    const source = Object.values(event.studio.graph.sources).find((s) => s.video?.deviceName === kPortraitCamera);
    const node = event.activeSourceNodes.find((n) => n.source.id === source.id);
    assert.deepEqual([source.video.width, source.video.height], [640, 360], JSON.stringify(source));
    // The lone camera of the dynamic scene gets the whole canvas.
    const { topLeft, bottomRight } = node.rect;
    assert.ok(
      Math.abs(topLeft.x) < 0.5 && Math.abs(topLeft.y) < 0.5 && Math.abs(bottomRight.x - 1920) < 0.5,
      JSON.stringify(node.rect),
    );
    camera = { source, node };

    // The photograph is on air, faded in and still: the flag and the face
    // show their detail, the wall its blue, and two looks agree.
    plain = await lookUntil("plain", ({ screen, boxes }, previous) => {
      const found = { flag: detail(screen, boxes.flag), face: detail(screen, boxes.face) };
      const [r, g, b] = rgbAt(screen, boxes.wall.x + 5, boxes.wall.y + 5);
      const still = previous !== null && shareNear(screen, boxes.flag, asIn(previous), 4) > 0.99;
      return (
        (found.flag > 8 && found.face > 4 && b > r + 30 && b > g && still) ||
        JSON.stringify({ ...found, wall: [r, g, b], still })
      );
    });
    plainDetail = { flag: detail(plain.screen, plain.boxes.flag), face: detail(plain.screen, plain.boxes.face) };
  });

  // The programme recorded from the studio's "Record" button while the
  // choices below are made, from two seconds of the plain camera on.
  const controls = () => page.getByTestId("live-controls");
  let recordingSince;
  // Two more seconds of the programme as it is now, in the recording.
  const keepInRecording = async () => {
    if (!recordingSince) return;
    const recorded = Math.floor((Date.now() - recordingSince) / 1000);
    await waitForLiveTimer(page, recorded + 2, { since: recordingSince, timeoutMs: 60_000 });
  };

  it("records the programme while the user chooses", async (t) => {
    if (!plainDetail) return t.skip();
    recordingSince = Date.now();
    await controls().getByRole("button", { name: "Record", exact: true }).click();
    await controls().getByRole("button", { name: "End recording" }).waitFor();
    await keepInRecording();
  });

  const openTab = async () => {
    if (await inspector().getByRole("tab", { name: "Virtual Background" }).isVisible()) return;
    await page
      .locator(`[data-testid=stage-frame][data-node-id="${camera.node.node.id}"]`)
      .getByTestId("stage-move")
      .click();
    await inspector().getByRole("tab", { name: "Virtual Background" }).click();
  };

  // Clicks `control` in the tab and waits for the studio to hold, as the
  // camera's virtual background, one of `type` ("Blur", "Image", or null
  // for none) and, for an image, `path`.
  const choose = async (control, type, path) => {
    await openTab();
    const since = core.actions.length;
    await control().click();
    await studioAfter(since, (studio) => {
      const now = studio.graph.sources[camera.source.id]?.virtualBackground ?? null;
      return (now?.type ?? null) === type && (path === undefined || now.path === path);
    });
  };

  it("blurs the wall behind the person and leaves the person sharp", async (t) => {
    if (!plainDetail) return t.skip();
    await choose(() => inspector().getByRole("button", { name: "Blur", exact: true }), "Blur");
    // The tab shows the studio's choice once the page has the event.
    await inspector().getByRole("button", { name: "Blur", exact: true, pressed: true }).waitFor();
    await screenshot(page, "vb-blur-chosen");
    const blurred = await lookUntil("blur", ({ screen, boxes }) => {
      const flag = detail(screen, boxes.flag);
      return flag < plainDetail.flag * 0.5 || `flag ${flag.toFixed(2)} of ${plainDetail.flag.toFixed(2)}`;
    });
    const face = detail(blurred.screen, blurred.boxes.face);
    assert.ok(
      face > plainDetail.face * 0.8 && face < plainDetail.face * 1.25,
      `the face's detail went from ${plainDetail.face} to ${face}`,
    );
    // The person is as the camera shows them.
    const kept = shareNear(blurred.screen, blurred.boxes.face, asIn(plain), 16);
    assert.ok(kept > 0.9, `${kept} of the face as the camera shows it`);
    await keepInRecording();
  });

  // The first picture stretched over the camera's frame, as the engine blends
  // it, drawn by Chromium into `where` (the programme's box on the screen or
  // in a recorded frame): its colour at each pixel there.
  const firstPictureIn = async (where) => {
    const width = Math.round(where.width);
    const height = Math.round(where.height);
    const viewer = await browser.newPage();
    const picture = await viewer.evaluate(
      async ([bytes, width, height]) => {
        const blob = new Blob([new Uint8Array(bytes)], { type: "image/jpeg" });
        const bitmap = await createImageBitmap(blob);
        const canvas = Object.assign(document.createElement("canvas"), { width, height });
        const context = canvas.getContext("2d");
        context.drawImage(bitmap, 0, 0, width, height);
        return [...context.getImageData(0, 0, width, height).data];
      },
      [[...readFileSync(kImage1)], width, height],
    );
    await viewer.close();
    return (x, y) => {
      const px = Math.min(width - 1, Math.max(0, Math.round(x - where.x)));
      const py = Math.min(height - 1, Math.max(0, Math.round(y - where.y)));
      const i = (py * width + px) * 4;
      return picture.slice(i, i + 3);
    };
  };

  it("puts the first picture where the wall was, and the person before it", async (t) => {
    if (!plainDetail) return t.skip();
    const pictureAt = await firstPictureIn(await programme());
    await choose(() => inspector().getByRole("button", { name: "Image 1" }), "Image", "../public/image-bg-1.jpg");
    const replaced = await lookUntil("image-1", ({ screen, boxes }) => {
      const flag = shareNear(screen, boxes.flag, pictureAt, 40);
      const wall = shareNear(screen, boxes.wall, pictureAt, 40);
      return (
        (flag > 0.85 && wall > 0.85) || `picture on ${flag.toFixed(2)} of the flag, ${wall.toFixed(2)} of the wall`
      );
    });
    // Not the camera's own colours there any more; the person stays.
    const flagAsCamera = shareNear(replaced.screen, replaced.boxes.flag, asIn(plain), 16);
    assert.ok(flagAsCamera < 0.2, `${flagAsCamera} of the flag still as the camera shows it`);
    const kept = shareNear(replaced.screen, replaced.boxes.face, asIn(plain), 16);
    assert.ok(kept > 0.9, `${kept} of the face as the camera shows it`);
    await screenshot(page, "vb-image-1-chosen");
    await keepInRecording();
  });

  it("shows the camera's own picture again when it is switched off", async (t) => {
    if (!plainDetail) return t.skip();
    await choose(() => inspector().getByRole("switch", { name: "Virtual Background" }), null);
    await inspector().getByRole("switch", { name: "Virtual Background", checked: false }).waitFor();
    await lookUntil("none", ({ screen, boxes }) => {
      const shares = Object.entries(boxes).map(([key, box]) => [key, shareNear(screen, box, asIn(plain), 12)]);
      return shares.every(([, share]) => share > 0.95) || JSON.stringify(Object.fromEntries(shares));
    });
  });

  // What the recording's frames show, in the order it shows them: the plain
  // camera, then the wall blurred, then the person before the first picture,
  // then the plain camera again (a frame between two looks may be none of
  // them).
  it("holds each look in the recording, in turn", async (t) => {
    if (!plainDetail || !recordingSince) return t.skip();
    await keepInRecording();
    await controls().getByRole("button", { name: "End recording" }).click();
    await controls().getByRole("button", { name: "Record", exact: true }).waitFor();
    await page.getByRole("link", { name: "Recordings" }).click();
    await page.getByTestId("recording").first().waitFor();
    const movies = join(program.home, "Movies");
    const written = readdirSync(movies).filter((name) => name.endsWith(".mp4"));
    assert.equal(written.length, 1, readdirSync(movies).join(", "));
    copyFileSync(join(movies, written[0]), join(artefacts, "vb-recording.mp4"));
    await page.getByRole("link", { name: "Studio", exact: true }).click();
    await page.getByTestId("audio-mixer").waitFor();

    const size = { x: 0, y: 0, width: 320, height: 180 };
    const frames = (await recordedFrames(join(movies, written[0]), { ...size, format: "RGB", rate: 4 })).map(
      (bytes) => {
        const screen = asScreen(bytes, size.width);
        const boxes = Object.fromEntries(Object.entries(kPlaces).map(([key, place]) => [key, screenBox(size, place)]));
        return { screen, boxes };
      },
    );
    // The frames side by side (every second one), as a picture to look at.
    const shown = frames.filter((_, i) => i % 2 === 0);
    const strip = Buffer.alloc(size.width * size.height * 3 * shown.length);
    shown.forEach(({ screen }, i) => {
      for (let y = 0; y < size.height; y++)
        for (let x = 0; x < size.width; x++) strip.set(screen.at(x, y), ((y * shown.length + i) * size.width + x) * 3);
    });
    await writeArtefact(
      "vb-recorded-frames.ppm",
      Buffer.concat([Buffer.from(`P6 ${size.width * shown.length} ${size.height} 255\n`), strip]),
    );
    assert.ok(frames.length >= 8, `${frames.length} frames`);

    // The recording begins with the plain camera: its own detail is the
    // measure of the others.
    const [first] = frames;
    const sharp = { flag: detail(first.screen, first.boxes.flag), face: detail(first.screen, first.boxes.face) };
    assert.ok(sharp.flag > 6 && sharp.face > 3, `the first frame's detail: ${JSON.stringify(sharp)}`);
    const pictureAt = await firstPictureIn(size);
    const faceKept = (look) => shareNear(look.screen, look.boxes.face, asIn(first), 20) > 0.85;
    // The picture is smooth, so it is told first; a blurred frame keeps the
    // wall's colour, which the picture does not have there.
    const kinds = frames.map((look) => {
      if (!faceKept(look)) return "other";
      const replaced = ["flag", "wall"].every((key) => shareNear(look.screen, look.boxes[key], pictureAt, 40) > 0.8);
      if (replaced) return "image";
      if (detail(look.screen, look.boxes.flag) < sharp.flag * 0.5) return "blur";
      const asFirst = Object.values(look.boxes).every((box) => shareNear(look.screen, box, asIn(first), 16) > 0.9);
      return asFirst ? "plain" : "other";
    });
    // The kinds in the order they come, each run of one counted once.
    const runs = kinds.filter((kind) => kind !== "other").filter((kind, i, all) => kind !== all[i - 1]);
    assert.deepEqual(runs, ["plain", "blur", "image", "plain"], kinds.join(" "));
  });

  // The setting the studio brings, with segmentation parameters installed
  // that the program cannot use: loaded with the studio, and chosen again by
  // another participant (who may blur this camera: that opens nothing here).
  it("tells the user why a blur that the studio brings cannot show", async (t) => {
    if (!plainDetail) return t.skip();
    await choose(() => inspector().getByRole("button", { name: "Blur", exact: true }), "Blur");
    await page.context().close();
    core.socket.close();
    assert.equal(await endProgram(program), 0, program.output.slice(-4000));
    await writeArtefact("vb-program-first.txt", program.output).catch(() => undefined);
    const data = join(program.home, "data", "com.quillmoor.staging");
    assert.ok(existsSync(data), `no data folder at ${data}`);
    for (const type of ["f32", "f16"]) writeFileSync(join(data, `segmentation_parameters_${type}.bin`), "unusable");
    ({ program, core } = await startParticipant("vb", service, studioId, {
      xvfb,
      home: program.home,
      events: ["virtual_background_error", "frame_info"],
    }));

    // Loaded with the blur on: the engine says why it cannot blur, and the
    // camera is on air as it is.
    const loaded = await core.nextEvent("virtual_background_error", 180_000, (p) => p.sourceId === camera.source.id);
    const reason = loaded.error.Graphics?.Error?.message;
    assert.match(reason, /^Failed to create BackgroundEffnetV1 model: /, JSON.stringify(loaded));
    await lookUntil(
      "blur-without-network",
      ({ screen, boxes }) => shareNear(screen, boxes.flag, asIn(plain), 12) > 0.95 || "the flag is not as it was",
    );

    // The user's page, open now, shows the reason when another participant
    // takes the blur off and puts it on again.
    page = await openStudio();
    const socket = await joinStudioRelay(service, studioId, "another-participant");
    try {
      await new Promise((done, fail) => (socket.once("open", done), socket.once("error", fail)));
      const acks = [];
      socket.on("message", (raw) => {
        const message = JSON.parse(String(raw));
        if (message.kind === "ack") acks.push(message);
      });
      const ackOf = (id) =>
        acks.find((ack) => ack.id === id) ??
        new Promise((done, fail) => {
          const timer = setTimeout(() => fail(new Error(`the relay did not answer ${id}`)), 30_000);
          socket.on("message", function answered(raw) {
            const message = JSON.parse(String(raw));
            if (message.kind !== "ack" || message.id !== id) return;
            clearTimeout(timer);
            socket.off("message", answered);
            done(message);
          });
        });
      const change = async (id, virtualBackgroundData) => {
        const since = core.actions.length;
        socket.send(
          JSON.stringify({
            kind: "msg",
            id,
            body: {
              type: "appendStateChange",
              data: {
                type: "setVirtualBackground",
                key: id.padEnd(24, "0"),
                sourceId: camera.source.id,
                virtualBackgroundData,
              },
            },
          }),
        );
        await studioAfter(
          since,
          (studio) =>
            (studio.graph.sources[camera.source.id]?.virtualBackground?.type ?? null) ===
            (virtualBackgroundData?.type ?? null),
        );
        // The relay answers the sender on its own socket: its answer can
        // come after the program already holds the change.
        assert.deepEqual(await ackOf(id), { kind: "ack", id, success: true });
      };
      await change("peer-off", undefined);
      // Two frames counted since: the engine has drawn the camera without it.
      const counted = core.received.length;
      await core.nextEvent("frame_info", 30_000, () => true, counted);
      await core.nextEvent("frame_info", 30_000, () => true, core.received.length);
      await change("peer-blur", { type: "Blur" });
    } finally {
      socket.close();
    }
    const notice = page.getByTestId("toast-error");
    await notice.getByText(`${camera.source.name}: ${reason}`).waitFor({ timeout: 120_000 });
    await screenshot(page, "vb-blur-refused");

    // The user closes the notice and picks "Image 1" in the tab, which needs
    // the network as much: the tab shows the program's answer, the reason
    // itself (the camera's blur was reported already, so the engine sends no
    // notice of its own for the change).
    await notice.getByRole("button", { name: "Close" }).click();
    await notice.waitFor({ state: "detached" });
    await choose(() => inspector().getByRole("button", { name: "Image 1" }), "Image", "../public/image-bg-1.jpg");
    await notice.getByText(reason, { exact: true }).waitFor({ timeout: 60_000 });
    await screenshot(page, "vb-image-refused");
  });
});
