// A restart of the service on its state folder, as a second `make run`
// after the first ended (by SIGTERM, the way `make run` ends it): the
// program's session, its destination with the server and key it was given,
// its stream with the feed to that destination, the selected stream, a
// flag, an image source and an avatar are all there again, and the stream
// goes live to the same address.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, it } from "node:test";
import { startService } from "./service.mjs";

const stateDir = mkdtempSync(join(tmpdir(), "quillmoor-service-restart-"));
const running = [];

after(() => {
  for (const service of running) service.child.kill();
  rmSync(stateDir, { recursive: true, force: true });
});

async function start() {
  const service = await startService(undefined, { stateDir });
  running.push(service);
  return service;
}

async function stop(service) {
  const ended = new Promise((done) => service.child.once("exit", done));
  service.child.kill("SIGTERM");
  await ended;
}

function client(service, jwt) {
  const base = `http://127.0.0.1:${service.port}`;
  return async (method, path, body) => {
    const headers = { ...(jwt ? { Authorization: `Bearer ${jwt}` } : {}) };
    let payload;
    if (body instanceof FormData) payload = body;
    else if (body !== undefined) ((headers["Content-Type"] = "application/json"), (payload = JSON.stringify(body)));
    const answer = await fetch(base + path, { method, headers, body: payload });
    const type = answer.headers.get("content-type") ?? "";
    const value = type.startsWith("application/json") ? await answer.json() : Buffer.from(await answer.arrayBuffer());
    return { status: answer.status, value };
  };
}

// A PNG signature and a header chunk: the service judges a picture by its bytes.
const picture = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  Buffer.from("IHDR and the rest"),
]);

it("finds what the program made again after it was stopped and started", { timeout: 60_000 }, async () => {
  const first = await start();
  const session = await (await fetch(`http://127.0.0.1:${first.port}/__control/session`, { method: "POST" })).json();
  let call = client(first, session.jwt);
  const { teamId } = session;

  const destination = await call("POST", "/api/destinations", {
    teamId,
    platform: "customrtmp",
    displayName: "Local nginx",
    ingestionAddress: "rtmp://127.0.0.1:1935/live/",
    streamKey: "k3y-of-the-user",
  });
  assert.equal(destination.status, 200, JSON.stringify(destination.value));
  const cast = await call("POST", "/api/casts", { teamId, recordAtStart: true });
  const feed = await call("POST", "/api/feeds", {
    castId: cast.value.id,
    destinationId: destination.value.id,
    title: "Morning show",
  });
  assert.equal(feed.status, 200, JSON.stringify(feed.value));
  assert.equal((await call("POST", `/api/teams/${teamId}/selected-cast`, { castId: cast.value.id })).status, 200);
  assert.equal((await call("POST", "/api/user-flags", { name: "viewOnPlatformTips" })).status, 200);
  const form = new FormData();
  form.append("teamId", teamId);
  form.append("image", new Blob([picture], { type: "image/png" }), "picture.png");
  const image = await call("POST", "/api/image-sources", form);
  assert.equal(image.status, 200, JSON.stringify(image.value));
  const imagePath = new URL(image.value.url).pathname;
  const avatarForm = new FormData();
  avatarForm.append("name", "Studio cat");
  avatarForm.append("image", new Blob([picture], { type: "image/png" }), "cat.png");
  const avatar = await call("POST", "/api/avatars", avatarForm);
  assert.equal(avatar.status, 200, JSON.stringify(avatar.value));
  const avatarPath = new URL(avatar.value.url).pathname;
  assert.equal(statSync(join(stateDir, "avatars", avatar.value.id)).mode & 0o077, 0);
  // Only the user may read what is kept: it holds sessions and stream keys.
  assert.equal(statSync(join(stateDir, "service.json")).mode & 0o077, 0);
  await stop(first);

  const second = await start();
  call = client(second, session.jwt);
  const team = await call("GET", "/api/team");
  assert.equal(team.status, 200, "the session is still signed in");
  assert.equal(team.value.id, teamId);
  assert.equal(team.value.selectedCastId, cast.value.id);
  const destinations = await call("GET", `/api/teams/${teamId}/destinations`);
  assert.deepEqual(
    destinations.value.destinations.map((d) => [d.id, d.displayName]),
    [[destination.value.id, "Local nginx"]],
  );
  const casts = await call("GET", `/api/teams/${teamId}/casts`);
  assert.deepEqual(
    casts.value.casts.map((c) => [c.id, c.recordAtStart, c.feeds.map((f) => f.title)]),
    [[cast.value.id, true, ["Morning show"]]],
  );
  assert.deepEqual((await call("GET", "/api/user-flags")).value.userFlags, [{ name: "viewOnPlatformTips" }]);
  const served = await call("GET", imagePath);
  assert.equal(served.status, 200);
  assert.deepEqual(served.value, picture);
  assert.deepEqual((await call("GET", "/api/avatars")).value.avatars, [avatar.value]);
  const servedAvatar = await call("GET", avatarPath);
  assert.equal(servedAvatar.status, 200);
  assert.deepEqual(servedAvatar.value, picture);
  // The key was kept with the destination, never shown: going live sends there.
  assert.equal(JSON.stringify(destinations.value).includes("k3y-of-the-user"), false);
  const live = await call("POST", `/api/casts/${cast.value.id}/status`, { nextStatus: "live" });
  assert.equal(live.value.feeds[0].streamUrl, "rtmp://127.0.0.1:1935/live/k3y-of-the-user");

  // A deleted picture, avatar and destination stay deleted after the next restart.
  assert.equal((await call("DELETE", "/api/image-sources", { url: image.value.url })).status, 204);
  assert.equal((await call("DELETE", `/api/avatars/${avatar.value.id}`)).status, 204);
  assert.equal((await call("DELETE", `/api/destinations/${destination.value.id}`)).status, 204);
  await stop(second);
  const third = await start();
  call = client(third, session.jwt);
  assert.equal((await call("GET", imagePath)).status, 404);
  assert.equal((await call("GET", avatarPath)).status, 404);
  assert.deepEqual((await call("GET", "/api/avatars")).value.avatars, []);
  assert.deepEqual((await call("GET", `/api/teams/${teamId}/destinations`)).value.destinations, []);
});

it("starts afresh, saying so, from kept data it cannot read", { timeout: 60_000 }, async () => {
  for (const broken of [
    "{not json",
    JSON.stringify({ user: { id: "u" }, team: { id: "t" }, studio: { id: "s" }, sessions: [], casts: [{ id: "c" }] }),
  ]) {
    writeFileSync(join(stateDir, "service.json"), broken, { mode: 0o600 });
    const service = await start();
    const session = await (
      await fetch(`http://127.0.0.1:${service.port}/__control/session`, { method: "POST" })
    ).json();
    const casts = await client(service, session.jwt)("GET", `/api/teams/${session.teamId}/casts`);
    assert.deepEqual(casts.value.casts, []);
    await stop(service);
  }
});
