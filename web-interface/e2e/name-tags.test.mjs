// The host's name tag as the program's own window draws it: the program,
// signed in and joined to the local service's studio, shows the stand-in
// camera (a white ball on black) with the tag, a box in the theme's blue, in
// its lower left part. Switching the tags off and on again slides the box
// out downwards and back in from below. The window's picture is read as a
// stream of frames from its X server, each looked at as it arrives.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { endProgram, kCanvas, startParticipant, studioOf, watchScreen } from "./duo-support.mjs";
import { requirements, serviceStudioId, screenSize, startLocalService, stop, writeArtefact } from "./support.mjs";

const kCamera = "Quillmoor Test Camera";

// Where the name box stands on a camera drawn `width` x `height` on the
// screen: a tenth of its height high, a 48th of its width from its left
// edge; over the headline's box (a twelfth high) when there is one, else
// by itself, each a 54th of the height above the bottom. The headline's box
// covers the name box's lowest 4 of its 108. Its slide out (and back) is a
// tenth of the height plus the headline's slide, a 54th and a twelfth: a
// little more than the way to the camera's lower edge.
function tagPlace({ width, height }, headline) {
  const nameHeight = height / 10;
  const margin = height / 54;
  const headlineTop = height - height / 12 - margin;
  const top = headline ? headlineTop - nameHeight + (4 / 108) * nameHeight : height - nameHeight - margin;
  return {
    top: Math.round(top),
    bottom: Math.round(headline ? headlineTop : top + nameHeight) - 1,
    left: Math.round(width / 48),
    slide: nameHeight + margin + height / 12,
  };
}

// The name box in one frame of the camera's place: the rows whose band left
// of the name (the box's own padding, where no letter lies) is mostly the
// theme's colour `rgb` (0 to 255 each), and the first such column of its
// middle row. Null when no row is.
function tagReader(box, rgb, { left: edge, top, bottom }) {
  const height = bottom - top;
  const left = edge + Math.round(height * 0.3);
  const right = edge + Math.round(height * 1.3);
  const tinted = (bytes, x, y) => {
    const i = (y * box.width + x) * 3;
    // Near enough that no grey (the ball's soft edge) passes for the tint.
    return rgb.every((value, c) => Math.abs(bytes[i + c] - value) <= 16);
  };
  return (bytes) => {
    const rows = [];
    for (let y = 0; y < box.height; y++) {
      let count = 0;
      for (let x = left; x < right; x++) if (tinted(bytes, x, y)) count++;
      if (count > (right - left) / 2) rows.push(y);
    }
    if (rows.length === 0) return { tag: null };
    const middle = rows[Math.floor(rows.length / 2)];
    let edge = 0;
    while (edge < box.width / 2 && !tinted(bytes, edge, middle)) edge++;
    return { tag: { top: rows[0], bottom: rows.at(-1), left: edge } };
  };
}

describe("the host's name tag in the program's window", { timeout: 600_000 }, () => {
  let service, participant, camera, screen, expected;

  before(async (t) => {
    if (!requirements(t)) return;
    service = await startLocalService();
    participant = await startParticipant("tags", service, await serviceStudioId(service));
  });

  after(async () => {
    await screen?.close();
    if (screen) await writeArtefact("name-tags-frames.json", JSON.stringify(screen.frames)).catch(() => undefined);
    if (participant) {
      participant.core.socket.close();
      await writeArtefact("name-tags-program.txt", participant.program.output).catch(() => undefined);
      const status = await endProgram(participant.program);
      rmSync(participant.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
      await stop(participant.xvfb);
      assert.equal(status, 0, participant.program.output.slice(-4000));
    }
    await stop(service);
  });

  // The camera's place on the screen: the canvas's box in the page, the page's place on the screen.
  const placeOf = (rect) => {
    const { canvasBox } = participant.canvas;
    const scaleX = canvasBox.width / kCanvas.width;
    const scaleY = canvasBox.height / kCanvas.height;
    const x = Math.round(participant.window.x + canvasBox.x + rect.topLeft.x * scaleX);
    const y = Math.round(participant.window.y + canvasBox.y + rect.topLeft.y * scaleY);
    // Whole groups of four pixels a row: RGB rows without padding.
    const width = Math.floor(Math.min((rect.bottomRight.x - rect.topLeft.x) * scaleX, screenSize.width - x) / 4) * 4;
    const height = Math.round(Math.min((rect.bottomRight.y - rect.topLeft.y) * scaleY, screenSize.height - y));
    return { x, y, width, height };
  };

  // Where the tag stands in the frames: its top row and left column.
  const standsAt = (frame) =>
    frame.tag !== null &&
    Math.abs(frame.tag.top - expected.top) <= 2 &&
    Math.abs(frame.tag.bottom - expected.bottom) <= 2 &&
    Math.abs(frame.tag.left - expected.left) <= 2;
  const settled = (where, from, count) => screen.settled(where, { from, count });
  // The tag's places in the frames from `from` to `to`, the same place once.
  const shown = (from, to) =>
    screen.frames
      .slice(from, to)
      .filter((f, i, all) => i === 0 || JSON.stringify(f.tag) !== JSON.stringify(all[i - 1].tag))
      .map((f) => (f.tag ? `${f.tag.top}-${f.tag.bottom}@${f.tag.left}` : "none"))
      .join(", ");

  it("draws the tag over the host's camera where it stands", async (t) => {
    if (!participant) return t.skip();
    // The program is in the studio once the relay has sent its own client back.
    const own = participant.keys.clientId;
    await participant.core.action("studioState", 60_000, (e) => own in (e.studio.clients ?? {}));
    const added = await participant.core.call("add_host_source", {});
    assert.equal(added.ok, true, JSON.stringify(added));
    const event = await participant.core.action(
      "studioState",
      60_000,
      (e) =>
        own in (e.studio.clients ?? {}) &&
        e.activeSourceNodes.some(
          (n) => n.source.type === "devices" && n.source.video?.deviceName === kCamera && n.rect,
        ),
    );
    camera = event.activeSourceNodes.find((n) => n.source.type === "devices" && n.source.video?.deviceName === kCamera);
    assert.equal(event.studio.settings.displayNames, true);
    const place = placeOf(camera.rect);
    assert.ok(place.width > 200 && place.height > 100, JSON.stringify(place));
    // The client's random headline shows while the studio shows headlines.
    const { settings, clients } = event.studio;
    const headline = settings.displayNameHeadlines && Boolean(clients[camera.source.clientId]?.displayNameHeadline);
    expected = tagPlace(place, headline);
    const primary = event.studio.settings.theme.primaryColor.map((c) => Math.round(c * 255));
    screen = watchScreen(participant.xvfb.display, place, tagReader(place, primary, expected));
    await settled(standsAt, 0).catch(async (error) => {
      await screen.keep("name-tags-standing-failed");
      throw new Error(`${error.message}; expected ${JSON.stringify(expected)}, saw ${shown(-30)}`);
    });
  });

  // The frames from the first one after `from` where the tag left its rest to `to`
  // (where it came to rest) show a box that keeps its column, whose top only
  // goes one way (`direction` 1: down), through a place between where it
  // stands and the slide's far end, and that took about the slide's half
  // second. How many frames the program draws in that half second is the
  // machine's: on two busy processors it may be one or two, late in the
  // slide, and the screen shows the frame at rest well into it. So the
  // slide's least time is told from the last frame captured before the
  // command went (`from` counts the frames then) to the first at the end,
  // which holds all but the slide's last part whatever the frames: going
  // out, the tag is lost in the camera's rounded corner from about 390 ms
  // on; coming in, it is within 2 px of its place from 420 ms on. Its most
  // is told from the first frame that moved.
  const slid = (from, to, direction) => {
    const rest = screen.frames[from].tag;
    const left = (tag) =>
      (tag === null) !== (rest === null) || (tag !== null && rest !== null && Math.abs(tag.top - rest.top) > 1);
    const moved = screen.frames.findIndex((f, i) => i >= from && left(f.tag));
    assert.ok(moved >= 0 && moved <= to, `the tag never moved: ${shown(from, to + 1)}`);
    const seen = screen.frames.slice(moved, to + 1).filter((f) => f.tag);
    const tops = seen.map((f) => f.tag.top);
    const way = shown(from, to + 1);
    for (let i = 1; i < tops.length; i++) assert.ok((tops[i] - tops[i - 1]) * direction >= -1, `it went back: ${way}`);
    for (const frame of seen) assert.ok(Math.abs(frame.tag.left - expected.left) <= 2, `it left its column: ${way}`);
    for (const top of tops) assert.ok(top <= expected.top + expected.slide + 2, `it went beyond the slide: ${way}`);
    const between = tops.filter((top) => top > expected.top + 2 && top < expected.top + expected.slide - 2);
    assert.ok(between.length >= 1, `it jumped instead of sliding: ${way}`);
    const least = screen.frames[to].at - screen.frames[from - 1].at;
    const most = screen.frames[to].at - screen.frames[moved].at;
    assert.ok(least >= 300 && most <= 1_500, `it took ${most} to ${least} ms: ${way}`);
  };

  it("slides the tag out downwards when the tags are switched off, and leaves it out", async (t) => {
    if (!expected) return t.skip();
    const from = screen.frames.length;
    const off = await participant.core.call("set_display_names", { displayNames: false });
    assert.equal(off.ok, true, JSON.stringify(off));
    const gone = await settled((frame) => frame.tag === null, from, 15).catch(async (error) => {
      await screen.keep("name-tags-off-failed");
      throw new Error(`${error.message}; saw ${shown(from)}`);
    });
    slid(from, gone, 1);
    assert.equal((await studioOf(participant)).studio.settings.displayNames, false);
  });

  it("slides the tag back in from below when the tags are switched on, up to where it stands", async (t) => {
    if (!expected) return t.skip();
    const from = screen.frames.length;
    const on = await participant.core.call("set_display_names", { displayNames: true });
    assert.equal(on.ok, true, JSON.stringify(on));
    const standing = await settled(standsAt, from, 15).catch(async (error) => {
      await screen.keep("name-tags-on-failed");
      throw new Error(`${error.message}; expected ${JSON.stringify(expected)}, saw ${shown(from)}`);
    });
    slid(from, standing, -1);
    // It rose from below: the first frame that shows it has it below where
    // it stands (how far below is the frame's time in the slide).
    const first = screen.frames.slice(from).find((f) => f.tag);
    assert.ok(first.tag.top > expected.top + 2, shown(from, standing + 1));
  });
});
