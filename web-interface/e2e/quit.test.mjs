// Quitting a program joined to a studio of the local service, with another
// participant there and media flowing both ways: it ends in order, promptly,
// with status 0, as a program that joined nothing does.
import assert from "node:assert/strict";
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
  });

  const devicesOf = (event) => Object.values(event.studio.graph.sources).filter((s) => s.type === "devices");

  // Each signal the program ends in order on; after each, A joins afresh.
  for (const signal of ["SIGTERM", "SIGINT", "SIGQUIT", "SIGHUP"]) {
    it(`ends within ${kQuitBoundMs} ms with status 0 on ${signal} while another participant receives its camera`, async (t) => {
      if (!a) return t.skip();
      for (const participant of [a, b]) {
        const added = await participant.core.call("add_host_source", {});
        assert.equal(added.ok, true, JSON.stringify(added));
      }
      const both = (event) => devicesOf(event).filter((s) => s.video?.deviceName === kCamera).length >= 2;
      const onB = await b.core.action("studioState", 60_000, both);
      const ofA = devicesOf(onB).find((s) => s.clientId === a.keys.clientId);
      assert.ok(ofA, JSON.stringify(devicesOf(onB)));
      // A's tone reaches B: the media link is up.
      const level = `audio_level::${ofA.id}`;
      await b.core.listen(level);
      await b.core.nextEvent(level, 60_000, (l) => Math.max(0, ...l.peak) > 0.3);

      a.core.socket.close();
      const asked = Date.now();
      a.program.kill(signal);
      const status = await a.program.exited;
      const took = Date.now() - asked;
      await writeArtefact(`quit-${signal}-program-a.txt`, a.program.output).catch(() => undefined);
      assert.equal(status, 0, a.program.output.slice(-4000));
      assert.ok(took <= kQuitBoundMs, `quitting took ${took} ms:\n${a.program.output.slice(-4000)}`);
      // The next case quits A again: it joins afresh in its home.
      const home = a.home;
      await endProgram(a.program);
      a = await startParticipant("a", service, studioId, { xvfb: a.xvfb, home });
    });
  }
});
