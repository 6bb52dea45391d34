// Quitting a program joined to a studio of the local service, with another
// participant there and media flowing both ways: it ends in order, promptly,
// with status 0, as a program that joined nothing does.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { endParticipant, endProgram, startPair, startParticipant } from "./duo-support.mjs";
import { requirements, stop, writeArtefact } from "./support.mjs";

const kCamera = "Quillmoor Test Camera";
// How long a quit may take from the signal to the end of the process.
const kQuitBoundMs = 2_000;

describe("quitting a joined program", { timeout: 600_000 }, () => {
  let service, studioId, a, b;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ service, studioId, a, b } = await startPair());
  });

  after(async () => {
    for (const participant of [a, b]) if (participant) await endParticipant(participant, "quit");
    await stop(service);
    // The service's own lines and its relay's, beside both programs'.
    if (service) await writeArtefact("quit-service.txt", service.output).catch(() => undefined);
  });

  // The levels B listens to already.
  const listened = new Set();
  const devicesOf = (event) => Object.values(event.studio.graph.sources).filter((s) => s.type === "devices");

  // Each signal the program ends in order on; after each, A joins afresh.
  for (const signal of ["SIGTERM", "SIGINT", "SIGQUIT", "SIGHUP"]) {
    it(`ends within ${kQuitBoundMs} ms with status 0 on ${signal} while another participant receives its camera`, async (t) => {
      if (!a) return t.skip();
      // B heard of the earlier cases' A too (the same camera, its tone):
      // only what comes from now on tells of this A.
      const mark = b.core.received.length;
      // A joined: its studio is the shared one, which holds the camera an
      // earlier A added, and the camera it adds now is that one again.
      await a.core.action("studioState", 60_000, (event) => a.keys.clientId in (event.studio.clients ?? {}));
      for (const participant of [a, b]) {
        const added = await participant.core.call("add_host_source", {});
        assert.equal(added.ok, true, JSON.stringify(added));
      }
      const both = (event) => devicesOf(event).filter((s) => s.video?.deviceName === kCamera).length >= 2;
      const studioWith = (event) => event.type === "studioState" && both(event);
      const onB = await b.core.nextEvent("studio_event", 60_000, studioWith, mark).catch(async (error) => {
        // The studio each side last showed its page.
        for (const participant of [a, b]) {
          const last = participant.core.actions.findLast((event) => event.type === "studioState");
          await writeArtefact(
            `quit-${signal}-${participant.name}-last-studio.json`,
            JSON.stringify(last ?? null, null, 1),
          );
        }
        throw error;
      });
      const ofA = devicesOf(onB).find((s) => s.clientId === a.keys.clientId);
      assert.ok(ofA, JSON.stringify(devicesOf(onB)));
      // A's tone reaches B: the media link is up.
      const level = `audio_level::${ofA.id}`;
      if (!listened.has(level)) await b.core.listen(level);
      listened.add(level);
      await b.core.nextEvent(level, 60_000, (l) => Math.max(0, ...l.peak) > 0.3, mark);

      a.core.socket.close();
      const asked = Date.now();
      a.program.kill(signal);
      const status = await a.program.exited;
      const took = Date.now() - asked;
      await writeArtefact(`quit-${signal}-program-a.txt`, a.program.output).catch(() => undefined);
      assert.equal(status, 0, a.program.output.slice(-4000));
      assert.ok(took <= kQuitBoundMs, `quitting took ${took} ms:\n${a.program.output.slice(-4000)}`);
      // The next case quits A again: it joins afresh in its home. An A that
      // does not come back leaves the next cases nothing to quit (its
      // socket is closed, and a call on it would wait for the suite's limit).
      const { xvfb, home } = a;
      await endProgram(a.program);
      a = undefined;
      try {
        a = await startParticipant("a", service, studioId, { xvfb, home });
      } catch (error) {
        await stop(xvfb);
        rmSync(home, { recursive: true, force: true });
        throw error;
      }
    });
  }
});
