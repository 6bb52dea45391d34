// The user's studio on the local service, as `make run` keeps it from one run
// to the next: a run signs in, adds the stand-in camera and quits, and its
// camera stays in the service's studio. The next run is another installation
// of the same user (its own home, so its own client id): signed in, it finds
// that camera there, of a participant no longer in the studio, whose picture
// can never come. The camera it adds right after the studio shows is the one
// its window draws, in the place the scene's layout has, read from its X
// server.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { endProgram, seeMoving, startParticipant } from "./duo-support.mjs";
import { requirements, serviceStudioId, startLocalService, startXvfb, stop, writeArtefact } from "./support.mjs";

const kCamera = "Quillmoor Test Camera";

describe("a camera left in the studio by an earlier run", { timeout: 540_000 }, () => {
  let service, studioId, xvfb;
  const ended = [];

  before(async (t) => {
    if (!requirements(t)) return;
    xvfb = await startXvfb();
    service = await startLocalService();
    studioId = await serviceStudioId(service);
  });

  after(async () => {
    for (const participant of ended) {
      participant.core.socket.close();
      await writeArtefact(`rejoin-program-${participant.name}.txt`, participant.program.output).catch(() => {});
      const status = await endProgram(participant.program);
      rmSync(participant.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
      assert.equal(status, 0, participant.program.output.slice(-4000));
    }
    if (xvfb) await stop(xvfb);
    if (service) await stop(service);
  });

  const devicesOf = (event) => Object.values(event.studio.graph.sources).filter((s) => s.type === "devices");
  const rectOf = (event, sourceId) => event.activeSourceNodes.find((n) => n.source.id === sourceId)?.rect;
  const inStudio = (participant) => (event) => participant.keys.clientId in (event.studio.clients ?? {});
  // The participant's own camera, once its studio event places it.
  const ownCamera = async (participant) => {
    const event = await participant.core.action("studioState", 60_000, (e) =>
      devicesOf(e).some(
        (s) => s.clientId === participant.keys.clientId && s.video?.deviceName === kCamera && rectOf(e, s.id),
      ),
    );
    return { event, camera: devicesOf(event).find((s) => s.clientId === participant.keys.clientId) };
  };

  let earlier;
  it("signs in, adds the stand-in camera, shows its picture and quits", async (t) => {
    if (!service) return t.skip();
    const first = await startParticipant("first", service, studioId, { xvfb });
    ended.push(first);
    await first.core.action("studioState", 60_000, inStudio(first));
    const added = await first.core.call("add_host_source", {});
    assert.equal(added.ok, true, JSON.stringify(added));
    const { event, camera } = await ownCamera(first);
    await seeMoving(first, rectOf(event, camera.id), { name: "rejoin-first" });
    earlier = { camera, clientId: first.keys.clientId };
    first.core.socket.close();
    assert.equal(await endProgram(first.program), 0, first.program.output.slice(-4000));
    ended.splice(ended.indexOf(first), 1);
    rmSync(first.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  });

  it("signed in again elsewhere, draws the camera it adds, not the one left behind", async (t) => {
    if (!earlier) return t.skip();
    const second = await startParticipant("second", service, studioId, { xvfb });
    ended.push(second);
    assert.notEqual(second.keys.clientId, earlier.clientId);
    // The earlier run's camera is there, of a participant no longer in the studio.
    const shown = await second.core.action(
      "studioState",
      60_000,
      (e) => inStudio(second)(e) && devicesOf(e).some((s) => s.id === earlier.camera.id),
    );
    assert.ok(!(earlier.clientId in shown.studio.clients), JSON.stringify(shown.studio.clients));
    const added = await second.core.call("add_host_source", {});
    assert.equal(added.ok, true, JSON.stringify(added));
    const { event, camera } = await ownCamera(second);
    assert.notEqual(camera.id, earlier.camera.id);
    // Its own camera has the scene's one place, the whole canvas.
    const rect = rectOf(event, camera.id);
    assert.deepEqual([rect.width, rect.height], [1920, 1080], JSON.stringify(rect));
    await seeMoving(second, rect, { name: "rejoin-second" });
    // The camera left behind is kept in the studio, for its owner to find.
    assert.ok(devicesOf(event).some((s) => s.id === earlier.camera.id && s.clientId === earlier.clientId));
  });
});
