// Two real programs as two participants of one studio of the local service,
// each in its own home and on its own X server, with the stand-in camera and
// microphone: how the two-program suite and its benchmark start them, drive
// them and find what they show.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  artefacts,
  connectLoopback,
  joinStudioRelay,
  screenCapture,
  screenSize,
  serviceStudioId,
  startLocalService,
  startProgram,
  startXvfb,
  stop,
  writeArtefact,
} from "./support.mjs";

const run = promisify(execFile);
export const kMainCanvas = "main-canvas";
export const kCanvas = { width: 1920, height: 1080 };

export const delay = (ms) => new Promise((done) => setTimeout(done, ms));
export const valueOf = (answer) => (typeof answer.value === "string" ? JSON.parse(answer.value) : answer.value);
const boxOf = ({ topLeft, bottomRight }) => ({
  x: topLeft.x,
  y: topLeft.y,
  width: bottomRight.x - topLeft.x,
  height: bottomRight.y - topLeft.y,
});

// A box of an X server's screen (the whole screen without one), as RGB rows;
// with `name`, kept as a PNG among the artefacts too.
export async function captureScreen(display, { name, box } = {}) {
  const folder = mkdtempSync(join(tmpdir(), "quillmoor-screen-"));
  const raw = join(folder, "screen.rgb");
  const { x, y, width, height } = box ?? { x: 0, y: 0, ...screenSize };
  try {
    const png = name
      ? ["t.", "!", "queue", "!", "pngenc", "!", "filesink", `location=${join(artefacts, `${name}.png`)}`]
      : [];
    if (name) await mkdir(artefacts, { recursive: true });
    await run(
      "gst-launch-1.0",
      [
        "-q",
        ...screenCapture(display, { x, y, width, height }, ["num-buffers=1"]),
        "!",
        "videoconvert",
        "!",
        "video/x-raw,format=RGB",
        "!",
        "tee",
        "name=t",
        "!",
        "queue",
        "!",
        "filesink",
        `location=${raw}`,
        ...png,
      ],
      { timeout: 30_000 },
    );
    const bytes = readFileSync(raw);
    // Rows of RGB are padded to four bytes.
    const stride = Math.ceil((width * 3) / 4) * 4;
    assert.equal(bytes.length, stride * height, `${bytes.length} bytes for ${width} x ${height}`);
    const at = (px, py) => [...bytes.subarray(py * stride + px * 3, py * stride + px * 3 + 3)];
    return {
      width,
      height,
      at,
      luma: (px, py) => {
        const i = py * stride + px * 3;
        return (bytes[i] * 3 + bytes[i + 1] * 6 + bytes[i + 2]) / 10;
      },
    };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The frames of `box` (a part of the screen of `display`) as they are drawn,
// RGB rows (`box`'s width a multiple of 4: rows without padding), `framerate`
// a second. `next(where)` answers the next frame, from the one `from`
// counts on, that `where` accepts, `settled(where)` the first of a run of
// them; `frames` holds every frame's reading, with `at`, the time of its
// capture in milliseconds.
//
// The frames come through gdppay, whose header carries each buffer's
// capture time: on a busy machine the pipe hands them over in bursts, and
// the time they arrive says little of when the screen showed them.
export function watchScreen(display, box, read, { framerate = 30 } = {}) {
  const size = box.width * box.height * 3;
  const child = spawn(
    "gst-launch-1.0",
    [
      "-q",
      ...screenCapture(display, box),
      "!",
      `video/x-raw,framerate=${framerate}/1`,
      "!",
      "videoconvert",
      "!",
      "video/x-raw,format=RGB",
      "!",
      "gdppay",
      "!",
      "fdsink",
      "fd=1",
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const frames = [];
  const waiters = new Set();
  // A packet of the GStreamer data protocol: a 62-byte header (its type at
  // byte 4, its payload's length at 6, the buffer's time at 10, both big
  // endian), then the payload. Caps and events come as packets too.
  const kHeader = 62;
  const kBuffer = 1;
  const chunks = [];
  let buffered = 0;
  child.stdout.on("data", (chunk) => {
    chunks.push(chunk);
    buffered += chunk.length;
    for (;;) {
      if (buffered < kHeader) return;
      if (chunks[0].length < kHeader) chunks.splice(0, chunks.length, Buffer.concat(chunks));
      const length = chunks[0].readUInt32BE(6);
      if (buffered < kHeader + length) return;
      // Joined once a whole packet is in.
      if (chunks.length > 1) chunks.splice(0, chunks.length, Buffer.concat(chunks));
      const pending = chunks[0];
      const type = pending.readUInt16BE(4);
      const time = pending.readBigUInt64BE(10);
      const bytes = pending.subarray(kHeader, kHeader + length);
      chunks[0] = pending.subarray(kHeader + length);
      buffered -= kHeader + length;
      if (type !== kBuffer) continue;
      if (length !== size) {
        errors += `a frame of ${length} bytes, not ${size}\n`;
        continue;
      }
      frames.push({ at: Number(time / 1_000_000n), ...read(bytes) });
      watched.last = Buffer.from(bytes);
      for (const waiter of [...waiters]) waiter();
    }
  });
  const ended = new Promise((done) => child.on("exit", done));
  const next = (where, { from = 0, timeoutMs = 30_000 } = {}) =>
    new Promise((done, fail) => {
      const check = () => {
        const index = frames.findIndex((frame, i) => i >= from && where(frame, i));
        if (index < 0) return;
        finish();
        done(index);
      };
      const finish = () => (waiters.delete(check), clearTimeout(timer));
      const timer = setTimeout(() => {
        finish();
        fail(new Error(`no such frame within ${timeoutMs} ms (${frames.length} frames; ${errors.slice(-2000)})`));
      }, timeoutMs);
      ended.then(() => (finish(), fail(new Error(`the screen capture ended: ${errors.slice(-2000)}`))));
      waiters.add(check);
      check();
    });
  // The first of `count` frames in a row, from `from` on, that `where` accepts.
  const settled = async (where, { from = 0, count = 5, timeoutMs } = {}) =>
    (await next((_, i) => i - count + 1 >= from && frames.slice(i - count + 1, i + 1).every((frame) => where(frame)), {
      from,
      timeoutMs,
    })) -
    count +
    1;
  const close = async () => {
    child.kill("SIGTERM");
    await ended;
  };
  // The last frame, as a picture to look at.
  const keep = (name) =>
    watched.last &&
    writeArtefact(
      `${name}.ppm`,
      Buffer.concat([Buffer.from(`P6 ${box.width} ${box.height} 255\n`), watched.last]),
    ).catch(() => undefined);
  const watched = { frames, next, settled, close, keep, last: null };
  return watched;
}

// Where a node of the canvas lies on the participant's screen: the canvas's
// box in its page, the page's place on the screen. A tenth of the node is
// left out on each side, where a frame's outline or a border can lie.
// With `inset` 0, the whole node.
export function screenBoxOf(participant, rect, { inset = 0.1 } = {}) {
  const { canvasBox } = participant.canvas;
  const { x: left, y: top } = participant.window;
  const scaleX = canvasBox.width / kCanvas.width;
  const scaleY = canvasBox.height / kCanvas.height;
  const box = boxOf(rect);
  return {
    x: Math.round(left + canvasBox.x + (box.x + box.width * inset) * scaleX),
    y: Math.round(top + canvasBox.y + (box.y + box.height * inset) * scaleY),
    width: Math.round(box.width * (1 - 2 * inset) * scaleX),
    height: Math.round(box.height * (1 - 2 * inset) * scaleY),
  };
}

// What a node's place on a participant's screen shows.
function* pixelsOf(screen, box) {
  for (let y = Math.max(0, box.y); y < Math.min(screen.height, box.y + box.height); y++)
    for (let x = Math.max(0, box.x); x < Math.min(screen.width, box.x + box.width); x++) yield [x, y];
}
const brightPixels = (screen, box) => [...pixelsOf(screen, box)].filter(([x, y]) => screen.luma(x, y) > 80).length;
const changedPixels = (a, b, box) =>
  [...pixelsOf(a, box)].filter(([x, y]) => Math.abs(a.luma(x, y) - b.luma(x, y)) > 40).length;

// Waits until the node's place on the participant's screen shows a moving
// picture (the stand-in camera's ball: bright pixels that move between two
// looks); answers what the last two looks found. With `still`, waits for the
// opposite: a place that stays the same between two looks.
export async function seeMoving(participant, rect, { name, still = false, timeoutMs = 60_000 } = {}) {
  const box = screenBoxOf(participant, rect);
  const area = box.width * box.height;
  assert.ok(area > 2_000, `the node covers ${JSON.stringify(box)} of the screen`);
  const deadline = Date.now() + timeoutMs;
  let previous = await captureScreen(participant.xvfb.display);
  const seen = [];
  for (;;) {
    const next = await captureScreen(participant.xvfb.display);
    const found = { bright: brightPixels(next, box), changed: changedPixels(previous, next, box) };
    seen.push(`${found.bright}/${found.changed}`);
    // The ball covers about a fiftieth of the picture.
    const moving = found.bright > area / 500 && found.changed > area / 500;
    const unchanged = found.changed < area / 5_000;
    if (still ? unchanged : moving) {
      if (name) await captureScreen(participant.xvfb.display, { name: `duo-${participant.name}-${name}` });
      return found;
    }
    if (Date.now() > deadline) {
      await captureScreen(participant.xvfb.display, { name: `duo-${participant.name}-${name ?? "look"}-failed` });
      throw new Error(
        `${participant.name} never saw ${still ? "a still" : "a moving"} picture at ${JSON.stringify(box)} (${area} pixels; bright/changed: ${seen.join(", ")})`,
      );
    }
    previous = next;
  }
}

export const kSourcesPanel = "sourcesPanel";

// The latest box the page reported for a sources panel card's preview of
// `nodeId`: when it was created, or when the panel reported all its cards
// (with the panel's own box then).
export function cardCoords(participant, nodeId) {
  for (const { event, payload } of [...participant.core.received].reverse()) {
    if (event !== "graphics-input") continue;
    if (payload.type === "elementCreated" && payload.key?.canvasId === kSourcesPanel && payload.key.nodeId === nodeId)
      return payload.coords;
    if (payload.type === "elementsPanelScrolled" && payload.id === kSourcesPanel) {
      const element = payload.elements.find((e) => e.key.nodeId === nodeId);
      if (element) return { viewport: payload.viewport, canvasBox: element.canvasBox, panelBox: payload.panelBox };
    }
    if (payload.type === "elementDestroyed" && payload.key?.nodeId === nodeId) return null;
  }
  return null;
}

// The program's window on its X server: the largest of its class (there is
// no window manager: it stays where it was mapped).
export async function windowOf(display) {
  const { stdout } = await run("xwininfo", ["-display", display, "-root", "-children"], { timeout: 10_000 });
  const windows = [
    ...stdout.matchAll(/^\s+0x[0-9a-f]+ .*\("quillmoor" "Quillmoor"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm),
  ]
    .map(([, width, height, x, y]) => ({ width: Number(width), height: Number(height), x: Number(x), y: Number(y) }))
    .sort((p, q) => q.width * q.height - p.width * p.height);
  assert.ok(windows[0]?.width > 100, stdout);
  return windows[0];
}

// Ends the program and what it started (its web processes), keeping its home.
export async function endProgram(program, signal = "SIGTERM") {
  const status = await stop(program, signal);
  try {
    process.kill(-program.pid, "SIGKILL");
  } catch {
    // The group had already ended.
  }
  return status;
}

async function ready(core) {
  while (!(await core.call("is_app_state_ready")).ok) await delay(100);
}

// The program started in `home` (a new one, signed in first, when none is
// given), its page joining the service's studio as the user's does; `events`
// are listened to from the start too. With `traceLatency` the program keeps
// its live frames' stage times and writes them to `latencyTrace` when it ends.
export async function startParticipant(
  name,
  service,
  studioId,
  { xvfb, home, events = [], traceLatency = false } = {},
) {
  const ownXvfb = !xvfb;
  xvfb ??= await startXvfb();
  let program;
  try {
    if (!home) {
      const first = await startProgram(xvfb.display, service, { standInDevices: true });
      const core = await connectLoopback(first.endpoint);
      await ready(core);
      const { jwt } = await service.control("session", {});
      const stored = await core.call("set_auth_token", { token: jwt });
      assert.equal(stored.ok, true, JSON.stringify(stored));
      core.socket.close();
      assert.equal(await endProgram(first), 0, first.output.slice(-4000));
      home = first.home;
    }
    const latencyTrace = traceLatency ? join(home, "latency-trace.jsonl") : undefined;
    const environment = latencyTrace ? { QUILLMOOR_LATENCY_TRACE: latencyTrace } : {};
    program = await startProgram(xvfb.display, service, { standInDevices: true, home, environment });
    const core = await connectLoopback(program.endpoint, ["studio_event", "graphics-input", ...events]);
    await ready(core);
    const participant = { name, xvfb, program, core, home, latencyTrace, levels: new Set() };
    // The page reports where it shows the canvas once it shows the studio.
    const resized = await core.nextEvent(
      "graphics-input",
      120_000,
      (p) => p.type === "elementResized" && p.key?.canvasId === kMainCanvas,
    );
    participant.canvas = resized.coords;
    participant.window = await windowOf(xvfb.display);
    const keys = await core.call("get_client_keys");
    assert.equal(keys.ok, true, JSON.stringify(keys));
    participant.keys = valueOf(keys);
    participant.studioId = studioId;
    return participant;
  } catch (error) {
    // What did come up is ended, so that the suite ends with the reason.
    if (program) await program.cleanup();
    if (ownXvfb) await stop(xvfb);
    throw error;
  }
}

// The local service and two participants, "a" and "b", joined to its studio.
// The service keeps its state in a folder of the suite's (`service.stateDir`,
// which `endPair` deletes), so that it can be stopped and started again.
export async function startPair() {
  const service = await startLocalService({ stateDir: mkdtempSync(join(tmpdir(), "quillmoor-duo-service-")) });
  let started = [];
  try {
    const studioId = await serviceStudioId(service);
    started = await Promise.allSettled([
      startParticipant("a", service, studioId),
      startParticipant("b", service, studioId),
    ]);
    const failed = started.find((s) => s.status === "rejected");
    if (failed) throw failed.reason;
    const [a, b] = started.map((s) => s.value);
    return { service, studioId, a, b };
  } catch (error) {
    // Whatever did come up is ended, so that the suite ends with the reason.
    for (const s of started) if (s.status === "fulfilled") await endParticipant(s.value, "pair-start");
    await stop(service);
    throw error;
  }
}

// Ends what `startPair` started: both participants, each of which must end
// with status 0, then the service; their output is kept among the artefacts
// under `prefix` and the service's state folder is deleted.
export async function endPair({ service, a, b }, prefix) {
  for (const participant of [a, b]) {
    if (!participant) continue;
    const status = await endParticipant(participant, prefix);
    assert.equal(status, 0, participant.program.output.slice(-4000));
  }
  await stop(service);
  // The service's own lines and its relay's, beside both programs'.
  if (service) await writeArtefact(`${prefix}-service.txt`, service.output).catch(() => undefined);
  if (service?.stateDir) rmSync(service.stateDir, { recursive: true, force: true });
}

// Ends a participant started by startParticipant, its output kept as the
// artefact `<prefix>-program-<name>.txt`; answers the program's exit status.
export async function endParticipant(participant, prefix) {
  participant.core.socket.close();
  await writeArtefact(`${prefix}-program-${participant.name}.txt`, participant.program.output).catch(() => undefined);
  const status = await endProgram(participant.program);
  rmSync(participant.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  await stop(participant.xvfb);
  return status;
}

// The participant's studio as it holds it now.
export async function studioOf(participant) {
  const held = await participant.core.call("get_studio_state", { id: participant.studioId });
  assert.equal(held.ok, true, JSON.stringify(held));
  return valueOf(held);
}

// The program alone in the studio of a service of its own, from a fresh
// state folder: no studio of an earlier run, whose cameras of other clients
// could take a camera's place on the programme, comes in with the join.
// Answers once the program has joined: an edit made before is lost when the
// studio the service keeps comes in.
export async function startAlone(name) {
  const service = await startLocalService();
  const studioId = await serviceStudioId(service);
  const host = await startParticipant(name, service, studioId);
  const joined = await host.core.call("get_studio_state", { id: studioId });
  assert.equal(joined.ok, true, JSON.stringify(joined));
  return { service, host };
}

// Ends what `startAlone` started (and `others` before the service), keeping
// the program's output among the artefacts as `name`; fails when the
// program did not end cleanly.
export async function endAlone({ service, host } = {}, name, others = []) {
  if (host) await writeArtefact(name, host.program.output).catch(() => undefined);
  const status = host && (await endProgram(host.program));
  for (const other of others) await stop(other);
  await stop(service);
  await stop(host?.xvfb);
  if (host) rmSync(host.home, { recursive: true, force: true });
  if (host) assert.equal(status, 0, host.program.output.slice(-4000));
}

// The studio as the relay holds it: what it sends a participant that joins.
export async function relayStudio(service, studioId) {
  const socket = await joinStudioRelay(service, studioId, "observer");
  try {
    return await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error("the relay sent no studio")), 30_000);
      socket.on("error", (error) => (clearTimeout(timer), fail(error)));
      socket.on("message", (data) => {
        const message = JSON.parse(String(data));
        if (message.kind === "msg" && message.body?.type === "studioState")
          (clearTimeout(timer), done(message.body.data));
      });
    });
  } finally {
    socket.close();
  }
}
