// A participant's name, given by another participant, stays its own: two
// real programs joined to one studio of the local service, B renames A, and
// A keeps that name when the relay starts again and when A quits and starts
// again in its own home (the same installation). The first studio B's page
// is given with A back names A by it, as the notice of A's arrival does, and
// the relay and A itself hold it too.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { endPair, endProgram, relayStudio, startPair, startParticipant } from "./duo-support.mjs";
import { requirements } from "./support.mjs";

describe("a name another participant gave", { timeout: 600_000 }, () => {
  let service, studioId, a, b;

  before(async (t) => {
    if (!requirements(t)) return;
    ({ service, studioId, a, b } = await startPair());
  });

  after(() => endPair({ service, a, b }, "names"));

  const nameOf = (studio, participant) => studio?.clients?.[participant.keys.clientId]?.displayName;
  const lists = (participant) => (payload) => participant.keys.clientId in (payload.studio.clients ?? {});
  // A's name in the first studio event B's page is given, after the first
  // `from` events, that lists A.
  const firstSeenAs = async (from) =>
    nameOf((await b.core.nextEvent("studio_event", 120_000, lists(a), from)).studio, a);
  // A's name in the relay's studio, once the relay holds A again.
  const relayHolds = async () => {
    for (let tries = 0; tries < 100; ++tries) {
      const name = nameOf(await relayStudio(service, studioId), a);
      if (name !== undefined) return name;
      await new Promise((done) => setTimeout(done, 200));
    }
    return undefined;
  };
  const given = "Ada Given";

  it("keeps the name B gave A when the relay starts again and when A starts again", async (t) => {
    if (!a) return t.skip();
    const both = (payload) => lists(a)(payload) && lists(b)(payload);
    await Promise.all([a, b].map((participant) => participant.core.nextEvent("studio_event", 60_000, both)));
    const renamed = await b.core.call("rename_client", {
      clientId: a.keys.clientId,
      name: given,
      headline: "Named by B",
    });
    assert.equal(renamed.ok, true, JSON.stringify(renamed));
    await a.core.nextEvent("studio_event", 60_000, (payload) => nameOf(payload.studio, a) === given);

    // The relay ends under both and the service starts it again.
    let from = b.core.received.length;
    const { relay } = await service.control("state");
    assert.ok(relay?.pid, "the service runs a relay");
    process.kill(relay.pid, "SIGKILL");
    await service.control("relay", { notPid: relay.pid });
    assert.equal(await firstSeenAs(from), given, "B saw A back after the relay's restart under another name");
    assert.equal(await relayHolds(), given);

    // A quits, and starts again from its own home.
    from = b.core.received.length;
    a.core.socket.close();
    assert.equal(await endProgram(a.program), 0, a.program.output.slice(-4000));
    await b.core.nextEvent("studio_event", 60_000, (payload) => !lists(a)(payload), from);
    from = b.core.received.length;
    a = await startParticipant("a", service, studioId, { xvfb: a.xvfb, home: a.home });
    assert.equal(await firstSeenAs(from), given, "B saw A back after A's restart under another name");
    await a.core.nextEvent("studio_event", 120_000, (payload) => nameOf(payload.studio, a) === given);
    assert.equal(await relayHolds(), given);
  });
});
