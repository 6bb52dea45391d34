// A camera's virtual background as the user sees it: in Chromium against the
// real program, started with the stand-in devices and joined to the local
// service's studio, the user adds the portrait camera (a still photograph of
// a person, so that segmentation finds one), opens its "Virtual Background"
// tab and picks Blur, then "Image 1", then switches it off. What each choice
// does is read from the program's window on its X server, where the engine
// draws the programme under its own page's stage. On software GL the
// network takes hundreds of milliseconds a frame: every look waits for the
// picture to change, frame after frame, never for a time.
//
// A blur that arrives other than through the tab (the studio loaded with it
// on, another participant's edit) while the program cannot build its
// segmentation network is told to the user where the tab tells a refused
// choice.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { captureScreen, endProgram, startParticipant, windowOf } from "./duo-support.mjs";
import {
  endSuite,
  joinStudioRelay,
  launchBrowser,
  openInterface,
  requirements,
  screenshot,
  serviceStudioId,
  standInDevices,
  startLocalService,
  startXvfb,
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

// A place of the camera (which fills the programme) in screen pixels.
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
  });

  it("puts the first picture where the wall was, and the person before it", async (t) => {
    if (!plainDetail) return t.skip();
    // The picture stretched over the camera's frame, as the engine blends it,
    // drawn at the programme's size on the screen by Chromium.
    const where = await programme();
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
    const pictureAt = (x, y) => {
      const px = Math.min(width - 1, Math.max(0, Math.round(x - where.x)));
      const py = Math.min(height - 1, Math.max(0, Math.round(y - where.y)));
      const i = (py * width + px) * 4;
      return picture.slice(i, i + 3);
    };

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

  // The setting the studio brings, with segmentation parameters installed
  // that the program cannot use: loaded with the studio, and chosen again by
  // another participant (who may blur this camera: that opens nothing here).
  it("tells the user why a blur that the studio brings cannot show", async (t) => {
    if (!plainDetail) return t.skip();
    await choose(() => inspector().getByRole("button", { name: "Blur", exact: true }), "Blur");
    await page.context().close();
    core.socket.close();
    assert.equal(await endProgram(program), 0, program.output.slice(-4000));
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
        assert.deepEqual(acks.at(-1), { kind: "ack", id, success: true });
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
    await page.getByTestId("toast-error").getByText(`${camera.source.name}: ${reason}`).waitFor({ timeout: 120_000 });
    await screenshot(page, "vb-blur-refused");
  });
});
