// Two participants in one studio of the local service: two real programs,
// each in its own home and on its own X server, with the stand-in camera and
// microphone, signed in as a user who signed in earlier (the session the
// program stored) and so joined to the service's studio through the relay.
// What each program's window shows is read from its X server; what each
// hears, from the level events its page listens to.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { isDeepStrictEqual } from "node:util";
import {
  captureScreen,
  delay,
  endPair,
  endProgram,
  relayStudio,
  screenBoxOf,
  seeMoving,
  startPair,
  startParticipant,
  studioOf,
} from "./duo-support.mjs";
import {
  joinStudioRelay,
  launchBrowser,
  openInterface,
  requirements,
  screenshot,
  startLocalService,
  stop,
  writeArtefact,
} from "./support.mjs";

const kCamera = "Quillmoor Test Camera";
const kQuietMicrophone = "Quillmoor Quiet Microphone";
const kResizingCamera = "Quillmoor Resizing Camera";
const kColourBarsCamera = "Quillmoor Colour Bars Camera";

// ---- a participant -------------------------------------------------------

// ---- what a participant sees and hears --------------------------------

const loudest = (level) => Math.max(0, ...level.peak);

// The level the participant shows for a source: the median of `count`
// readings after `from` (an index into its events) that `where` accepts.
// Each reading is one peak of a tone its gain control keeps moving; on a
// busy machine five of them (a level comes every 35 ms) still differed
// by 8 dB between the owner's side and the other's, so a level compared
// between sides is read over about a second.
async function levelOf(participant, sourceId, { from = 0, count = 30, where = () => true, timeoutMs = 60_000 } = {}) {
  const name = `audio_level::${sourceId}`;
  if (!participant.levels.has(sourceId)) {
    await participant.core.listen(name);
    participant.levels.add(sourceId);
  }
  const readings = [];
  let at = from;
  while (readings.length < count) {
    const level = await participant.core.nextEvent(name, timeoutMs, (l) => where(loudest(l)), at);
    at = participant.core.received.findIndex((e, i) => i >= at && e.event === name && e.payload === level) + 1;
    readings.push(loudest(level));
  }
  readings.sort((x, y) => x - y);
  return readings[Math.floor(readings.length / 2)];
}

// Waits until the place `rectOf()` gives on the participant's screen shows
// the colour bars camera's picture: its yellow, cyan, green and magenta bars
// each cover a part of it.
async function seeColourBars(participant, rectOf, name, timeoutMs = 60_000) {
  const hues = {
    yellow: ([r, g, b]) => r > 150 && g > 150 && b < 80,
    cyan: ([r, g, b]) => r < 80 && g > 150 && b > 150,
    green: ([r, g, b]) => r < 80 && g > 150 && b < 80,
    magenta: ([r, g, b]) => r > 150 && g < 80 && b > 150,
  };
  const deadline = Date.now() + timeoutMs;
  let found = {};
  let rect;
  for (;;) {
    rect = rectOf();
    if (rect) {
      const box = screenBoxOf(participant, rect);
      const screen = await captureScreen(participant.xvfb.display, { box });
      found = Object.fromEntries(Object.keys(hues).map((hue) => [hue, 0]));
      for (let y = 0; y < screen.height; y += 2)
        for (let x = 0; x < screen.width; x += 2)
          for (const [hue, is] of Object.entries(hues)) if (is(screen.at(x, y))) found[hue]++;
      const area = (screen.width * screen.height) / 4;
      if (Object.values(found).every((count) => count > area / 40)) return found;
    }
    if (Date.now() > deadline) {
      await captureScreen(participant.xvfb.display, { name: `duo-${participant.name}-${name}-failed` });
      throw new Error(`${participant.name} never showed the colour bars (${JSON.stringify({ rect, found })})`);
    }
    await delay(250);
  }
}

// Waits until each camera of `cameras` ({label: rect()}) shows its name
// tag on the participant's screen: in the lower fifth of the camera, within
// its left half, a band of the theme's colour `rgb` (the name box) covers at
// least a tenth of the rows' width there. Answers how much of each it found.
async function seeNameTags(participant, cameras, rgb, name, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  const tinted = (pixel) => rgb.every((value, c) => Math.abs(pixel[c] - value) <= 16);
  let found = {};
  for (;;) {
    const screen = await captureScreen(participant.xvfb.display);
    found = {};
    for (const [label, rectOf] of Object.entries(cameras)) {
      const rect = rectOf();
      if (!rect) {
        found[label] = "no place";
        continue;
      }
      const box = screenBoxOf(participant, rect, { inset: 0 });
      const [left, right] = [box.x, box.x + Math.round(box.width / 2)];
      let rows = 0;
      for (let y = box.y + Math.round(box.height * 0.8); y < box.y + box.height; y++) {
        let count = 0;
        for (let x = left; x < right; x++) if (tinted(screen.at(x, y))) count++;
        if (count > (right - left) / 10) rows++;
      }
      found[label] = rows;
    }
    if (Object.values(found).every((rows) => typeof rows === "number" && rows >= 3)) return found;
    if (Date.now() > deadline) {
      await captureScreen(participant.xvfb.display, { name: `duo-${participant.name}-${name}-failed` });
      throw new Error(`${participant.name} does not show every name tag (rows of each tag: ${JSON.stringify(found)})`);
    }
    await delay(250);
  }
}

// A studio compared as a whole: its members in one order.
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === "object")
    return Object.fromEntries(
      Object.keys(value)
        .sort()
        .map((key) => [key, canonical(value[key])]),
    );
  return value;
}

// The studio once the relay and every participant hold the same one. The
// relay tells nobody when it has taken a change: it is asked again until
// they agree (or the time is up, when the first difference is shown).
async function oneStudioEverywhere(service, studioId, participants, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const relay = canonical(await relayStudio(service, studioId));
    const held = await Promise.all(
      participants.map(async (participant) => canonical((await studioOf(participant)).studio)),
    );
    if (held.every((studio) => isDeepStrictEqual(studio, relay))) return relay;
    if (Date.now() > deadline) {
      for (const [index, studio] of held.entries())
        assert.deepEqual(studio, relay, `${participants[index].name} holds another studio than the relay`);
    }
    await delay(250);
  }
}

// ---- the suite -----------------------------------------------------------

describe("two participants in one studio", { timeout: 900_000 }, () => {
  let service, studioId, a, b;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ service, studioId, a, b } = await startPair());
  });

  after(() => endPair({ service, a, b }, "duo"));

  const sourcesOf = (event) => Object.values(event.studio.graph.sources);
  const devicesOf = (event) => sourcesOf(event).filter((s) => s.type === "devices");
  // The first studio event on `participant`'s side in which `where` holds.
  // On failure, the studio the participant had last is kept as an artefact.
  const studioWhere = (participant, where, timeoutMs = 60_000) =>
    participant.core.action("studioState", timeoutMs, where).catch(async (error) => {
      await writeArtefact(
        `duo-${participant.name}-last-studio.json`,
        JSON.stringify(latest(participant) ?? null, null, 1),
      );
      throw error;
    });
  // The latest studio event on the participant's side.
  const latest = (participant) => participant.core.actions.findLast((event) => event.type === "studioState");
  const rectOf = (event, sourceId) => event.activeSourceNodes.find((n) => n.source.id === sourceId)?.rect;
  // Each participant's host source, by the client that made it.
  let hosts;

  // Both programs joined: each lists both participants in the studio the relay sent it.
  const bothJoined = (event) =>
    [a, b].every((participant) => participant.keys.clientId in (event.studio.clients ?? {}));
  let joined = false;
  it("gives each program its own client id, both joined to the studio", async (t) => {
    if (!a) return t.skip();
    assert.notEqual(a.keys.clientId, b.keys.clientId);
    assert.notEqual(a.keys.clientIdPrivateKey, b.keys.clientIdPrivateKey);
    await Promise.all([studioWhere(a, bothJoined), studioWhere(b, bothJoined)]);
    joined = true;
  });

  // A layout with a place for each camera: in the one-place layout the
  // camera it leaves out is neither drawn nor outlined.
  const groupLayout = async () => {
    const layout = await a.core.call("set_layout", { layoutName: "group" });
    assert.equal(layout.ok, true, JSON.stringify(layout));
  };
  const hostCameraOf = (event, participant) =>
    devicesOf(event).find((s) => s.video?.deviceName === kCamera && s.clientId === participant.keys.clientId);

  // The SFU lets no connectivity check through while A's camera is first
  // published: A's page hears, within the link's bound, that its camera and
  // microphone could not reach the others, and the SFU forwards nothing of
  // them. Once the SFU lets checks through again, the link built anew
  // carries A's camera to B's window.
  it("tells A's page when its camera's link cannot get through, and carries the camera once it can", async (t) => {
    if (!joined) return t.skip();
    await groupLayout();
    await a.core.listen("media_link_error");
    const mark = a.core.received.length;
    const refusing = await service.control("sfu", { refuseIce: true });
    assert.deepEqual(refusing, { refuseIce: true, forwardedTracks: 0 });
    let camera;
    try {
      const added = await a.core.call("add_host_source", {});
      assert.equal(added.ok, true, JSON.stringify(added));
      camera = hostCameraOf(await studioWhere(a, (event) => hostCameraOf(event, a)), a);
      const addedAt = Date.now();
      // The link's bound (10 s from its negotiation), and what the camera
      // and the publisher's start take on a busy machine before it.
      const told = await a.core.nextEvent(
        "media_link_error",
        25_000,
        (report) => report.peer === "webrtc_publisher" && report.participantId === a.keys.clientId,
        mark,
      );
      assert.ok(Date.now() - addedAt < 25_000);
      assert.ok(
        told.tracks.some((track) => track.kind === "video" && track.streamId === camera.streamId),
        JSON.stringify({ told, camera }),
      );
      // The reason is the link's own: it failed or did not connect in time.
      assert.match(
        JSON.stringify(told.error),
        /"message":"The media link (failed|did not connect)/,
        JSON.stringify(told),
      );
      const meanwhile = await service.control("sfu", {});
      assert.equal(meanwhile.forwardedTracks, 0, "a track of a link that never connected is forwarded");
    } finally {
      await service.control("sfu", { refuseIce: false });
    }
    const onB = await studioWhere(b, (event) => rectOf(event, camera.id));
    await seeMoving(b, rectOf(onB, camera.id), { name: "sees-a-once-ice-gets-through" });
    assert.ok((await service.control("sfu", {})).forwardedTracks > 0);
  });

  it("shows each participant's camera in the other's window", async (t) => {
    if (!joined) return t.skip();
    await groupLayout();
    // A's camera may be in already, from the case before.
    const held = latest(a);
    for (const participant of [a, b]) {
      if (held && hostCameraOf(held, participant)) continue;
      const added = await participant.core.call("add_host_source", {});
      assert.equal(added.ok, true, JSON.stringify(added));
    }
    const both = (event) =>
      devicesOf(event).filter((s) => s.video?.deviceName === kCamera && rectOf(event, s.id)).length === 2;
    const [onA] = await Promise.all([studioWhere(a, both), studioWhere(b, both)]);
    hosts = {
      a: devicesOf(onA).find((s) => s.clientId === a.keys.clientId),
      b: devicesOf(onA).find((s) => s.clientId === b.keys.clientId),
    };
    assert.ok(hosts.a && hosts.b, JSON.stringify(devicesOf(onA)));
    // Each window shows its own camera and the other's.
    await seeMoving(a, rectOf(latest(a), hosts.b.id), { name: "sees-b" });
    await seeMoving(b, rectOf(latest(b), hosts.a.id), { name: "sees-a" });
    await seeMoving(a, rectOf(latest(a), hosts.a.id));
    await seeMoving(b, rectOf(latest(b), hosts.b.id));
    // The scene's layout gives each camera a place of its own, on both sides.
    for (const participant of [a, b]) {
      const [ofA, ofB] = [rectOf(latest(participant), hosts.a.id), rectOf(latest(participant), hosts.b.id)];
      assert.ok(!isDeepStrictEqual(ofA, ofB), `${participant.name}: ${JSON.stringify([ofA, ofB])}`);
    }
  });

  // Each participant's name tag, on both cameras and on both sides: the
  // cases after this one look again once they changed the studio under the
  // tags (a participant back, the relay or the service back, a rename).
  const tagsShown = async (name) => {
    for (const participant of [a, b]) {
      const theme = latest(participant).studio.settings.theme;
      const primary = theme.primaryColor.slice(0, 3).map((c) => Math.round(c * 255));
      await seeNameTags(
        participant,
        {
          [`${a.name}'s`]: () => rectOf(latest(participant), hosts.a.id),
          [`${b.name}'s`]: () => rectOf(latest(participant), hosts.b.id),
        },
        primary,
        name,
      );
    }
  };
  it("shows each participant's name tag on its camera, on both sides", async (t) => {
    if (!hosts) return t.skip();
    await tagsShown("tags");
  });

  // Each side's own reading of its microphones is the reference the other
  // side's must match.
  let quiet;
  it("plays each participant's microphones on the other side, each on its own source", async (t) => {
    if (!hosts) return t.skip();
    const added = await a.core.call("add_extra_mic_source", {
      args: { deviceName: kQuietMicrophone, audioConstraints: { sampleRate: 48_000, channels: 2 } },
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    const withQuiet = (event) => devicesOf(event).some((s) => s.audio?.deviceName === kQuietMicrophone);
    const [onA] = await Promise.all([studioWhere(a, withQuiet), studioWhere(b, withQuiet)]);
    quiet = devicesOf(onA).find((s) => s.audio?.deviceName === kQuietMicrophone);
    assert.equal(quiet.clientId, a.keys.clientId, JSON.stringify(quiet));
    // The tone is heard at all: well above silence (0) on both sides.
    const heard = (level) => level > 0.3;
    const sides = [
      ["a", a],
      ["b", b],
    ];
    const sources = [
      ["hostA", hosts.a.id],
      ["hostB", hosts.b.id],
      ["quiet", quiet.id],
    ];
    for (const [, participant] of sides)
      for (const [, id] of sources) await levelOf(participant, id, { count: 1, where: heard });
    // Readings from one stretch on both sides: each microphone's gain
    // control and echo canceller keep moving its level, so readings taken
    // one after the other would differ by that alone.
    const mark = new Map(sides.map(([, participant]) => [participant, participant.core.received.length]));
    const readings = {};
    for (const [side, participant] of sides)
      for (const [source, id] of sources)
        readings[`${source} on ${side}`] = await levelOf(participant, id, {
          from: mark.get(participant),
          where: heard,
        });
    const shown = JSON.stringify(readings);
    // The other side hears what the owner's side hears, each source apart:
    // the quiet microphone's tone is 20 dB (a third of the scale) below.
    for (const source of ["hostA", "hostB", "quiet"])
      assert.ok(Math.abs(readings[`${source} on a`] - readings[`${source} on b`]) < 0.1, `${source}: ${shown}`);
    for (const side of ["a", "b"])
      assert.ok(readings[`hostA on ${side}`] - readings[`quiet on ${side}`] > 0.2, `${side}: ${shown}`);
  });

  it("ends 20 quick edits from each side, interleaved, with one studio everywhere holding each side's last one", async (t) => {
    if (!hosts) return t.skip();
    const added = await a.core.call("add_text_source", {
      args: { text: "Shared", fontSize: 64, fontColor: [255, 255, 255, 255] },
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    const hasText = (event) => sourcesOf(event).some((s) => s.type === "text");
    const [onA] = await Promise.all([studioWhere(a, hasText), studioWhere(b, hasText)]);
    const text = sourcesOf(onA).find((s) => s.type === "text");
    const node = onA.activeSourceNodes.find((n) => n.source.id === text.id).node;
    // A renames the node, B moves it, each as fast as it can send.
    const calls = [];
    for (let i = 1; i <= 20; i++) {
      calls.push(a.core.call("set_node_name", { id: node.id, name: `Shared ${i}` }));
      calls.push(b.core.call("set_node_position", { id: node.id, x: 10 * i, y: 5 * i, finished: true }));
    }
    for (const answer of await Promise.all(calls)) assert.equal(answer.ok, true, JSON.stringify(answer));
    const settled = (event) => {
      const now = event.studio.graph.nodes[node.id];
      return now?.name === "Shared 20" && now.graphics.x === 200 && now.graphics.y === 100;
    };
    const everywhere = await oneStudioEverywhere(service, studioId, [a, b]);
    const last = everywhere.graph.nodes[node.id];
    assert.deepEqual(
      [last.name, last.graphics.x, last.graphics.y],
      ["Shared 20", 200, 100],
      "the last edit of each side holds",
    );
    await Promise.all([studioWhere(a, settled), studioWhere(b, settled)]);
  });

  it("takes B back after it was killed: it rejoins the studio, and pictures and tones flow both ways again", async (t) => {
    if (!hosts) return t.skip();
    b.core.socket.close();
    await endProgram(b.program, "SIGKILL");
    // B has left the studio: A's studio no longer names it, and B's camera,
    // which stays in the studio, takes no place in A's layout; A's own camera
    // has the whole of it.
    const away = await studioWhere(
      a,
      (event) =>
        !(b.keys.clientId in (event.studio.clients ?? {})) && devicesOf(event).some((s) => s.id === hosts.b.id),
    );
    assert.equal(rectOf(away, hosts.a.id)?.width, 1920, JSON.stringify(rectOf(away, hosts.a.id)));
    await seeMoving(a, rectOf(away, hosts.a.id), { name: "b-away" });
    const mark = a.core.received.length;
    b = await startParticipant("b", service, studioId, { xvfb: b.xvfb, home: b.home });
    // B's page joined the studio the relay holds, with B's camera in it again.
    const back = await studioWhere(
      b,
      (event) =>
        devicesOf(event).some((s) => s.id === hosts.b.id) && rectOf(event, hosts.b.id) && rectOf(event, hosts.a.id),
      120_000,
    );
    await oneStudioEverywhere(service, studioId, [a, b]);
    assert.ok(back);
    await seeMoving(b, rectOf(latest(b), hosts.a.id), { name: "back-sees-a" });
    await seeMoving(a, rectOf(latest(a), hosts.b.id), { name: "sees-b-back" });
    const heard = (level) => level > 0.3;
    assert.ok(await levelOf(a, hosts.b.id, { from: mark, count: 1, where: heard }));
    // Each side hears the other's tone as loud as its owner does, once the
    // new streams have settled: readings from the same stretch on both sides,
    // after B's first tone reached A (a stream's first moments fill its
    // jitter buffer and are quieter).
    const settled = [a.core.received.length, b.core.received.length];
    const readings = {
      "hostB on a": await levelOf(a, hosts.b.id, { from: settled[0], where: heard }),
      "hostB on b": await levelOf(b, hosts.b.id, { from: settled[1], where: heard }),
      "hostA on b": await levelOf(b, hosts.a.id, { from: settled[1], where: heard }),
      "hostA on a": await levelOf(a, hosts.a.id, { from: settled[0], where: heard }),
    };
    for (const source of ["hostA", "hostB"])
      assert.ok(Math.abs(readings[`${source} on a`] - readings[`${source} on b`]) < 0.1, JSON.stringify(readings));
    await tagsShown("tags-b-back");
  });

  it("keeps drawing a camera whose picture changes size by itself, on both sides", async (t) => {
    if (!hosts) return t.skip();
    const added = await a.core.call("add_extra_camera_source", {
      args: { deviceName: kResizingCamera, videoConstraints: { width: 320, height: 240, framerate: 30 } },
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    const withResizing = (event) =>
      devicesOf(event).some((s) => s.video?.deviceName === kResizingCamera && rectOf(event, s.id));
    const [onA] = await Promise.all([studioWhere(a, withResizing), studioWhere(b, withResizing)]);
    const resizing = devicesOf(onA).find((s) => s.video?.deviceName === kResizingCamera);
    await seeMoving(a, rectOf(latest(a), resizing.id));
    // It changes its size twice (to the other size and back; the studio
    // follows on both sides), and still moves.
    for (const participant of [a, b]) {
      const sized =
        (width, after = -1) =>
        (event) =>
          participant.core.actions.indexOf(event) > after &&
          devicesOf(event).some((s) => s.id === resizing.id && s.video.width === width);
      const wider = await studioWhere(participant, sized(480), 30_000);
      await studioWhere(participant, sized(320, participant.core.actions.indexOf(wider)), 30_000);
    }
    await seeMoving(a, rectOf(latest(a), resizing.id), { name: "resizing" });
    await seeMoving(b, rectOf(latest(b), resizing.id), { name: "sees-a-resizing" });
    assert.doesNotMatch(a.program.output, /not-negotiated|Internal data stream error/);
  });

  // The relay (the studio's multiplayer and media sockets) ends under both
  // participants and the service starts it again, with the studio it kept:
  // both get the link back without signing out, the edit A made meanwhile
  // is kept everywhere, and pictures and tones flow both ways again.
  it("recovers both programs when the relay is killed and started again, keeping what A added while it was down", async (t) => {
    if (!hosts) return t.skip();
    for (const participant of [a, b]) await participant.core.listen("multiplayer_status");
    const marks = [a, b].map((participant) => participant.core.received.length);
    const { relay } = await service.control("state");
    assert.ok(relay?.pid, "the service runs a relay");
    process.kill(relay.pid, "SIGKILL");
    const status = (participant, index, where) =>
      participant.core.nextEvent("multiplayer_status", 60_000, where, marks[index]);
    await Promise.all([a, b].map((participant, index) => status(participant, index, (s) => s.status !== "Connected")));
    const added = await a.core.call("add_text_source", {
      args: { text: "While the relay was down", fontSize: 48, fontColor: [255, 255, 255, 255] },
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    await service.control("relay", { notPid: relay.pid });
    const downMarks = [a, b].map((participant) => participant.core.received.length);
    await Promise.all(
      [a, b].map((participant, index) =>
        participant.core.nextEvent("multiplayer_status", 120_000, (s) => s.status === "Connected", downMarks[index]),
      ),
    );
    const keptText = (studio) =>
      Object.values(studio.graph.sources).some((s) => s.type === "text" && s.text === "While the relay was down");
    const everywhere = await oneStudioEverywhere(service, studioId, [a, b], 60_000);
    assert.ok(keptText(everywhere), "the text A added while the relay was down is in the studio everywhere");
    await seeMoving(b, rectOf(latest(b), hosts.a.id), { name: "relay-back-b-sees-a" });
    await seeMoving(a, rectOf(latest(a), hosts.b.id), { name: "relay-back-a-sees-b" });
    const mark = [a, b].map((participant) => participant.core.received.length);
    const heard = (level) => level > 0.3;
    await levelOf(a, hosts.b.id, { from: mark[0], where: heard });
    await levelOf(b, hosts.a.id, { from: mark[1], where: heard });
    await tagsShown("tags-relay-back");
  });

  // The service (its front and its relay) is away for 20 s under both
  // participants and comes back on its port with what it kept: both links
  // are back within a bound of the service's return, every command answers
  // (renaming B, muting A's camera and unmuting it, adding a camera), and
  // the camera A adds afterwards reaches B's window.
  it("answers every command after the service was away for 20 s, and carries a camera added afterwards", async (t) => {
    if (!hosts) return t.skip();
    for (const participant of [a, b]) await participant.core.listen("multiplayer_status");
    const marks = [a, b].map((participant) => participant.core.received.length);
    const { port, stateDir } = service;
    await stop(service);
    await writeArtefact("duo-service-before-the-outage.txt", service.output).catch(() => undefined);
    await Promise.all(
      [a, b].map((participant, index) =>
        participant.core.nextEvent("multiplayer_status", 60_000, (s) => s.status !== "Connected", marks[index]),
      ),
    );
    // The outage itself: the service is simply not there for this long.
    await delay(20_000);
    const downMarks = [a, b].map((participant) => participant.core.received.length);
    service = await startLocalService({ stateDir, port });
    const backAt = Date.now();
    const reconnected = await Promise.all(
      [a, b].map(async (participant, index) => {
        await participant.core.nextEvent(
          "multiplayer_status",
          60_000,
          (s) => s.status === "Connected",
          downMarks[index],
        );
        return Date.now() - backAt;
      }),
    );
    t.diagnostic(
      `reconnected after the service was back: ${JSON.stringify({ a: reconnected[0], b: reconnected[1] })} ms`,
    );
    await writeArtefact("duo-reconnection.json", JSON.stringify({ a: reconnected[0], b: reconnected[1] }));
    // The links retry at least every 2.4 s; a busy machine adds the token
    // and the handshakes to that.
    for (const [index, ms] of reconnected.entries())
      assert.ok(ms < 15_000, `${[a, b][index].name} reconnected ${ms} ms after the service was back`);

    // Each command answers within its own time, as before the outage.
    const answered = async (participant, command, args) => {
      const answer = await participant.core.call(command, args);
      assert.equal(answer.ok, true, `${participant.name} ${command}: ${JSON.stringify(answer)}`);
      return answer;
    };
    await answered(a, "rename_client", { clientId: b.keys.clientId, name: "Bo After", headline: "Back" });
    const renamed = (event) => event.studio.clients?.[b.keys.clientId]?.displayName === "Bo After";
    await Promise.all([studioWhere(a, renamed), studioWhere(b, renamed)]);
    await answered(a, "set_video_mute", { id: hosts.a.id, mute: true });
    const mutedOnB = (mute) => (event) => devicesOf(event).some((s) => s.id === hosts.a.id && !!s.video?.mute === mute);
    await studioWhere(b, mutedOnB(true));
    await answered(a, "set_video_mute", { id: hosts.a.id, mute: false });
    await studioWhere(b, mutedOnB(false));
    await answered(a, "add_extra_camera_source", {
      args: { deviceName: kColourBarsCamera, videoConstraints: { width: 320, height: 240, framerate: 30 } },
    });
    const withBars = (event) =>
      devicesOf(event).some((s) => s.video?.deviceName === kColourBarsCamera && rectOf(event, s.id));
    const onB = await studioWhere(b, withBars);
    const bars = devicesOf(onB).find((s) => s.video?.deviceName === kColourBarsCamera);
    await seeColourBars(b, () => rectOf(latest(b), bars.id), "bars-after-outage");
    await tagsShown("tags-after-outage");
  });

  // A's interface in the browser, at the size of A's own window: a
  // participant joins through the relay as a guest from the website does;
  // the notice it brings opens the guests panel, which lists B and the
  // newcomer, renames B on both programs and sends the studio chat to
  // everyone. The last case: the page reports its own canvas box to A.
  it("opens the guests panel from the notice of a participant who joins, and renames and chats there", async (t) => {
    if (!hosts) return t.skip();
    const browser = await launchBrowser();
    let page, guest;
    try {
      page = await openInterface(browser, a.program, service, {
        path: "/studio",
        viewport: { width: a.window.width, height: a.window.height },
      });
      const cards = page.getByTestId("sources-panel").getByTestId("source-card");
      await cards.first().waitFor({ timeout: 120_000 });
      // With a node selected the right column shows its inspector, not a panel.
      await cards.first().locator(".source-name").click();
      await page.getByTestId("inspector").waitFor();
      assert.equal(await page.getByTestId("guests-panel").count(), 0);

      guest = await joinStudioRelay(service, studioId, "newcomer");
      await new Promise((done, fail) => (guest.once("open", done), guest.once("error", fail)));
      // The chat messages the relay sends the newcomer.
      const chatted = new Promise((done) =>
        guest.on("message", (data) => {
          const { kind, body } = JSON.parse(String(data));
          if (kind !== "msg" || body?.type !== "privateChatMessageCreated") return;
          done(body.data);
        }),
      );
      const client = { displayName: "Cleo Vance", displayNameHeadline: "Producer", id: guest.clientId, key: "k" };
      guest.send(
        JSON.stringify({
          kind: "msg",
          id: "newcomer-joins".padEnd(24, "0"),
          body: { type: "appendStateChange", data: { type: "addClient", client: { ...client, role: "guest" } } },
        }),
      );
      const toast = page.getByTestId("toast-clientJoined");
      await toast.getByText("Cleo Vance has entered the studio").waitFor({ timeout: 60_000 });
      await screenshot(page, "duo-a-guest-joined");
      await toast.getByRole("button", { name: "View Guests" }).click();
      await toast.waitFor({ state: "detached" });
      const panel = page.getByTestId("guests-panel");
      await panel.waitFor();
      assert.equal(await page.getByTestId("inspector").count(), 0);

      // Both other participants (and not A itself), each by the name the
      // studio gives it; B with its camera.
      const bName = (await studioOf(a)).studio.clients[b.keys.clientId].displayName;
      const listed = () => panel.getByTestId("guest");
      await listed().filter({ hasText: "Cleo Vance" }).getByText("Producer").waitFor();
      const bCard = listed().filter({ hasText: bName });
      await bCard.locator(`.preview[data-source-id="${hosts.b.id}"]`).waitFor();
      assert.equal(await listed().count(), 2, (await listed().allTextContents()).join(" | "));
      // The page tells A where B's camera preview lies in the panel.
      const reported = await a.core.nextEvent(
        "graphics-input",
        30_000,
        (p) =>
          p.type === "elementsPanelScrolled" &&
          p.id === "guestPanel" &&
          p.elements.some((e) => e.key.sourceId === hosts.b.id && e.canvasBox.width > 0),
      );
      assert.ok(reported.panelBox.width > 0, JSON.stringify(reported));
      await screenshot(page, "duo-a-guests-panel");

      // Renaming B from its card renames it on both programs.
      await bCard.getByRole("button", { name: `Rename ${bName}` }).click();
      const rename = page.getByRole("dialog", { name: "Rename guest" });
      await rename.locator("input[name=name]").fill("Bea Lowe");
      await rename.locator("input[name=headline]").fill("Editor");
      await rename.getByRole("button", { name: "Save" }).click();
      await rename.waitFor({ state: "detached" });
      const renamed = (event) => {
        const named = event.studio.clients?.[b.keys.clientId];
        return named?.displayName === "Bea Lowe" && named.displayNameHeadline === "Editor";
      };
      await Promise.all([studioWhere(a, renamed), studioWhere(b, renamed)]);
      await tagsShown("tags-renamed");
      await listed().filter({ hasText: "Bea Lowe" }).getByText("Editor").waitFor();

      // The studio chat reaches B's program and the newcomer, from "Host".
      await b.core.listen("private_chat_message_created");
      const chat = panel.getByTestId("studio-chat");
      await chat.getByRole("textbox", { name: "Message" }).fill("Rolling in five");
      await chat.getByRole("button", { name: "Send" }).click();
      const message = await b.core.nextEvent(
        "private_chat_message_created",
        30_000,
        (m) => m.text === "Rolling in five",
      );
      assert.deepEqual([message.displayName, message.clientId], ["Host", a.keys.clientId]);
      await chat.getByTestId("chat-message").filter({ hasText: "Rolling in five" }).getByText("You").waitFor();
      const toNewcomer = await chatted;
      assert.deepEqual([toNewcomer.displayName, toNewcomer.text], ["Host", "Rolling in five"]);
    } finally {
      guest?.close();
      if (page) await writeArtefact("duo-a-browser-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
      await browser.cleanup();
    }
  });

  // A's interface offers to switch the camera of any camera node; for B's
  // the program refuses, and the notice gives the program's reason, not a
  // missing device. B's camera stays as it was on both programs.
  it("shows why the program refuses to switch another participant's camera", async (t) => {
    if (!hosts) return t.skip();
    const browser = await launchBrowser();
    let page;
    try {
      page = await openInterface(browser, a.program, service, {
        path: "/studio",
        viewport: { width: a.window.width, height: a.window.height },
      });
      // Where B's camera stands in A's studio now; where the scene's layout
      // puts both cameras in one place, the group layout gives each its own.
      let now = latest(a);
      const together = (event) => isDeepStrictEqual(rectOf(event, hosts.a.id), rectOf(event, hosts.b.id));
      if (together(now)) {
        const from = a.core.actions.length;
        await page.getByTestId("layout-picker").getByRole("button", { name: "group", exact: true }).click();
        now = await studioWhere(a, (event) => a.core.actions.indexOf(event) >= from && !together(event));
      }
      // A's extra camera of the earlier case lies over the middle of the
      // canvas: hidden, so that B's camera can be picked out.
      const shownOnStage = (event, nodeId) =>
        event.activeSourceNodes.some((n) => n.node.id === nodeId && n.node.active === true);
      const extra = now.activeSourceNodes.find(
        (n) => n.source.video?.deviceName === kResizingCamera && n.node.active === true,
      );
      if (extra) {
        const from = a.core.actions.length;
        const hidden = await a.core.call("set_node_active", { id: extra.node.id, active: false });
        assert.equal(hidden.ok, true, JSON.stringify(hidden));
        now = await studioWhere(
          a,
          (event) => a.core.actions.indexOf(event) >= from && !shownOnStage(event, extra.node.id),
        );
        await page.locator(`[data-testid=stage-frame][data-node-id="${extra.node.id}"]`).waitFor({ state: "detached" });
      }
      const shown = now.activeSourceNodes.find((n) => n.source.id === hosts.b.id);
      assert.ok(shown, JSON.stringify(now.activeSourceNodes));
      // Chosen on the stage, at a place of its frame that no other frame
      // covers: in the scene's layout a camera has no card of its own.
      const frame = page.locator(`[data-testid=stage-frame][data-node-id="${shown.node.id}"]`);
      await frame.waitFor({ timeout: 120_000 });
      const free = await frame.evaluate((element) => {
        const box = element.getBoundingClientRect();
        for (let y = 0.05; y < 1; y += 0.1)
          for (let x = 0.05; x < 1; x += 0.1) {
            const at = { x: box.left + box.width * x, y: box.top + box.height * y };
            const hit = document.elementFromPoint(at.x, at.y);
            if (hit?.closest(".stage-move") && hit.closest(".stage-frame") === element) return at;
          }
        return null;
      });
      const frames = async () =>
        JSON.stringify(
          await page
            .getByTestId("stage-frame")
            .evaluateAll((all) => all.map((f) => [f.getAttribute("aria-label"), f.getBoundingClientRect()])),
        );
      assert.ok(free, `another frame covers all of B's camera on the stage: ${await frames()}`);
      await page.mouse.click(free.x, free.y);
      const inspector = page.getByTestId("inspector");
      await inspector.getByText(kCamera).waitFor();
      const refusals = [
        ["This source only", "Cannot switch device source for a node that does not belong to the current client"],
        ["Across all scenes", "Cannot switch camera source for a node that does not belong to the current client"],
      ];
      for (const [choice, reason] of refusals) {
        await inspector.getByRole("button", { name: "Switch camera" }).click();
        const picker = page.getByRole("dialog", { name: "Switch camera" });
        await picker.getByRole("combobox", { name: "Device" }).selectOption({ label: kResizingCamera });
        await picker.getByRole("button", { name: choice }).click();
        const notice = page.getByTestId("toast-error");
        await notice.getByText(reason).waitFor();
        assert.equal(await page.getByText("Camera device not found").count(), 0);
        await screenshot(page, "duo-a-switch-refused");
        await notice.getByRole("button", { name: "Close" }).click();
        await notice.waitFor({ state: "detached" });
        // The refused switch leaves the picker open for another choice.
        await picker.getByRole("button", { name: "Close" }).click();
        await picker.waitFor({ state: "detached" });
      }
      for (const participant of [a, b])
        assert.equal(
          latest(participant).studio.graph.sources[hosts.b.id]?.video?.deviceName,
          kCamera,
          participant.name,
        );
    } finally {
      if (page) await writeArtefact("duo-a-switch-console.txt", page.consoleLines.join("\n")).catch(() => undefined);
      await browser.cleanup();
    }
  });
});
