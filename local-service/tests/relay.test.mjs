// The local service with its relay, as the program meets it: one port, TLS
// for the program's side, the studio's token only for a signed-in session,
// and the multiplayer socket through that port to the relay's shared studio.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { request as httpsRequest } from "node:https";
import { after, before, describe, it } from "node:test";
import WebSocket from "ws";
import { relayTokenRequest, startRelay } from "../relay.mjs";
import { startService } from "./service.mjs";

const relayPath = process.env.QUILLMOOR_LOCAL_RELAY;

describe("the local service's relay", { timeout: 120_000 }, () => {
  let service, ca, base, jwt, studioId;

  // Over TLS, trusting only the service's own authority, by the name the
  // program uses ("localhost").
  const secure = (method, path, { body, token } = {}) =>
    new Promise((resolve, reject) => {
      const text = body === undefined ? "" : JSON.stringify(body);
      const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) };
      if (token != null) headers.Authorization = `Bearer ${token}`;
      const request = httpsRequest({ host: "localhost", port: service.port, method, path, ca, headers }, (response) => {
        let answer = "";
        response.on("data", (chunk) => (answer += chunk));
        response.on("end", () => resolve({ status: response.statusCode, body: answer ? JSON.parse(answer) : null }));
      });
      request.on("error", reject);
      request.end(text);
    });

  const tokenRequest = (overrides = {}, token = jwt) =>
    secure("POST", "/api/ws_token", {
      token,
      body: {
        clientIdPrivateKey: "key-a",
        clientSessionIdSalt: "salt",
        resourceId: studioId,
        resourceType: "studio",
        ...overrides,
      },
    });

  // A participant as the program is one: a token, then the socket with it.
  async function join(privateKey) {
    const granted = await tokenRequest({ clientIdPrivateKey: privateKey });
    assert.equal(granted.status, 200, JSON.stringify(granted.body));
    const socket = new WebSocket(
      `wss://localhost:${service.port}/ws/multiplayer/${studioId}?token=${granted.body.token}`,
      { ca },
    );
    const messages = [];
    const waiters = [];
    socket.on("message", (data) => {
      messages.push(JSON.parse(String(data)));
      for (const waiter of [...waiters]) waiter();
    });
    const next = (test, timeoutMs = 20_000) =>
      new Promise((resolve, reject) => {
        const check = () => {
          const index = messages.findIndex(test);
          if (index < 0) return;
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          resolve(messages.splice(index, 1)[0]);
        };
        const timer = setTimeout(
          () => reject(new Error(`no such message; saw ${JSON.stringify(messages)}`)),
          timeoutMs,
        );
        waiters.push(check);
        check();
      });
    await new Promise((resolve, reject) => (socket.once("open", resolve), socket.once("error", reject)));
    return { socket, next, clientId: granted.body.clientId };
  }

  const refusedUpgrade = (path) =>
    new Promise((resolve) => {
      const socket = new WebSocket(`wss://localhost:${service.port}${path}`, { ca });
      socket.once("unexpected-response", (_request, response) => resolve(response.statusCode));
      socket.once("open", () => (socket.close(), resolve("opened")));
      socket.once("error", () => resolve("error"));
    });

  before(async () => {
    assert.ok(relayPath && existsSync(relayPath), `the relay (QUILLMOOR_LOCAL_RELAY=${relayPath})`);
    service = await startService(relayPath);
    ca = readFileSync(service.caFile);
    base = `http://127.0.0.1:${service.port}`;
    // The sign-in round trip of the program, its browser step done by the control address.
    const verifier = randomBytes(32).toString("hex");
    const challenge = createHash("sha256").update(verifier).digest("hex");
    assert.equal((await fetch(`${base}/app-auth-redirect?challenge=${challenge}`)).status, 200);
    assert.equal(
      (
        await fetch(`${base}/__control/approve`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ challenge }),
        })
      ).status,
      200,
    );
    const verified = await secure("POST", "/api/sessions/app-auth/verify", { body: { challenge, verifier } });
    assert.equal(verified.status, 200);
    jwt = verified.body.jwt;
    const studios = await secure("GET", `/api/teams/${verified.body.team.id}/studios`, { token: jwt });
    studioId = studios.body.studios[0].id;
  });

  after(() => service?.child.kill());

  const control = async (method, path, body) => {
    const answer = await fetch(`${base}/__control/${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(answer.status, 200, `${path}: ${answer.status}`);
    return answer.json();
  };
  const closed = (socket) =>
    new Promise((resolve) => (socket.readyState === WebSocket.CLOSED ? resolve() : socket.once("close", resolve)));

  it("leaves the relay to its front: without the front's key nothing is answered, and it ends with its front", async () => {
    const relay = await startRelay(relayPath);
    const ended = new Promise((resolve) => relay.child.once("exit", resolve));
    try {
      const body = { clientIdPrivateKey: "k", clientSessionIdSalt: "s", resourceId: "studio", resourceType: "studio" };
      assert.match((await relayTokenRequest(relay, body)).token, /^[A-Za-z0-9]{32}$/);
      const direct = (headers) =>
        new Promise((resolve, reject) => {
          const request = httpsRequest(
            {
              host: "127.0.0.1",
              port: relay.port,
              ca: relay.ca,
              method: "POST",
              path: "/api/ws_token",
              headers: { "Content-Type": "application/json", ...headers },
            },
            (response) => (response.resume(), resolve(response.statusCode)),
          );
          request.on("error", reject);
          request.end(JSON.stringify(body));
        });
      for (const headers of [
        {},
        { "X-Quillmoor-Relay-Key": "0".repeat(64) },
        { "X-Quillmoor-Relay-Key": relay.key.slice(0, -1) },
      ]) {
        assert.equal(await direct(headers), 403, JSON.stringify(headers));
      }
      const upgrade = await new Promise((resolve) => {
        const socket = new WebSocket(`wss://127.0.0.1:${relay.port}/ws/multiplayer/studio?token=x`, { ca: relay.ca });
        socket.once("unexpected-response", (_request, response) => resolve(response.statusCode));
        socket.once("open", () => (socket.close(), resolve("opened")));
      });
      assert.equal(upgrade, 403);
    } finally {
      relay.child.stdin.end();
    }
    assert.equal(await ended, 0);
  });

  it("grants the studio's socket token only to a signed-in session, for its own studio", async () => {
    const cases = [
      { name: "no session", token: null, status: 401 },
      { name: "an unknown session", token: "f".repeat(64), status: 401 },
      { name: "another studio", overrides: { resourceId: "not-the-studio" }, status: 404 },
      { name: "no private key", overrides: { clientIdPrivateKey: "" }, status: 400 },
      { name: "the signed-in user's studio", status: 200 },
    ];
    for (const { name, token = jwt, overrides, status } of cases) {
      const answer = await tokenRequest(overrides, token);
      assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
      if (status === 200) {
        assert.match(answer.body.token, /^[A-Za-z0-9]{32}$/);
        assert.match(answer.body.clientId, /^[A-Za-z0-9]{24}$/);
      }
    }
    // The client id the program derives from its private key itself.
    assert.equal((await tokenRequest({ clientIdPrivateKey: "abc" })).body.clientId, "SnEufWLToa0iU7u41iNaKM6L");
    // One participant per private key, whatever the session salt.
    const again = await tokenRequest({ clientSessionIdSalt: "other" });
    const other = await tokenRequest({ clientIdPrivateKey: "key-b" });
    assert.equal(again.body.clientId, (await tokenRequest()).body.clientId);
    assert.notEqual(other.body.clientId, again.body.clientId);
  });

  it("refuses the studio's sockets without a token it granted for that studio", async () => {
    const granted = await tokenRequest();
    for (const [path, status] of [
      [`/ws/multiplayer/${studioId}?token=nothing-granted`, 401],
      [`/ws/multiplayer/${studioId}`, 401],
      [`/ws/multiplayer/another-studio?token=${granted.body.token}`, 401],
      [`/ws/sfu/${studioId}?token=nothing-granted`, 401],
      // A malformed escape is a wrong studio, not the end of the service.
      [`/ws/sfu/%E0%A4%A?token=${granted.body.token}`, 401],
    ]) {
      assert.equal(await refusedUpgrade(path), status, path);
    }
  });

  it("sends a joining participant the whole studio, a new one with its scene, and relays a change to the other", async () => {
    const a = await join("key-a");
    const first = await a.next((m) => m.kind === "msg" && m.body.type === "studioState");
    const studio = first.body.data;
    const scenes = Object.values(studio.graph.sources).filter((s) => s.type === "scene");
    assert.deepEqual(
      scenes.map((s) => [s.name, s.width, s.height]),
      [["Dynamic Scene", 1920, 1080]],
    );
    assert.equal(studio.settings.activeSceneId, scenes[0].id);
    assert.equal(studio.settings.displayNames, true);

    const b = await join("key-b");
    await b.next((m) => m.kind === "msg" && m.body.type === "studioState");
    assert.notEqual(a.clientId, b.clientId);

    const change = { type: "setDisplayNames", displayNames: false };
    a.socket.send(JSON.stringify({ kind: "msg", id: "change-1", body: { type: "appendStateChange", data: change } }));
    assert.deepEqual(await a.next((m) => m.kind === "ack"), { kind: "ack", id: "change-1", success: true });
    const relayed = await b.next((m) => m.kind === "msg" && m.body.type === "stateChanged");
    assert.deepEqual(relayed.body.data, change);

    // A participant joining now gets the studio with the change in it.
    const c = await join("key-c");
    const later = await c.next((m) => m.kind === "msg" && m.body.type === "studioState");
    assert.equal(later.body.data.settings.displayNames, false);
    for (const p of [a, b, c]) p.socket.close();
  });

  it("starts the relay again when it ends, with the studio it kept; the ended relay's tokens are refused", async () => {
    const a = await join("key-restart-a");
    const before = (await a.next((m) => m.kind === "msg" && m.body.type === "studioState")).body.data;
    const sceneId = before.settings.activeSceneId;
    const change = { type: "setSourceName", id: sceneId, key: "k-restart", name: "Kept across the relay's restart" };
    a.socket.send(JSON.stringify({ kind: "msg", id: "restart-1", body: { type: "appendStateChange", data: change } }));
    assert.deepEqual(await a.next((m) => m.kind === "ack"), { kind: "ack", id: "restart-1", success: true });
    const staleToken = new URL(a.socket.url).searchParams.get("token");

    const { relay } = await control("GET", "state");
    assert.ok(Number.isInteger(relay?.pid), JSON.stringify(relay));
    process.kill(relay.pid, "SIGKILL");
    await closed(a.socket);
    const again = await control("POST", "relay", { notPid: relay.pid });
    assert.notEqual(again.pid, relay.pid);
    assert.equal(again.starts, relay.starts + 1);
    assert.deepEqual((await control("GET", "state")).relay, again);

    // The token of the relay that ended is no longer granted: the program
    // is told to fetch a new one rather than retry it.
    assert.equal(await refusedUpgrade(`/ws/multiplayer/${studioId}?token=${staleToken}`), 401);
    const b = await join("key-restart-b");
    const after = (await b.next((m) => m.kind === "msg" && m.body.type === "studioState")).body.data;
    assert.equal(after.graph.sources[sceneId]?.name, change.name, "the new relay serves the studio with the change");
    assert.deepEqual(Object.keys(after.graph.sources).sort(), Object.keys(before.graph.sources).sort());
    b.socket.close();
  });

  // The SFU's refusal of ICE, which the two-program suite turns on and off:
  // told back as it stands, refused for a value that is no choice, and kept
  // by a relay started again.
  it("turns the SFU's refusal of ICE on and off, and a relay started again still refuses", async () => {
    const asked = await control("POST", "sfu", {});
    assert.equal(asked.refuseIce, false, JSON.stringify(asked));
    assert.ok(Number.isInteger(asked.forwardedTracks), JSON.stringify(asked));
    assert.equal((await control("POST", "sfu", { refuseIce: true })).refuseIce, true);
    const wrong = await fetch(`${base}/__control/sfu`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refuseIce: "yes" }),
    });
    assert.equal(wrong.status, 400);
    assert.equal((await control("POST", "sfu", {})).refuseIce, true, "a refused value changed the refusal");

    const { relay } = await control("GET", "state");
    process.kill(relay.pid, "SIGKILL");
    await control("POST", "relay", { notPid: relay.pid });
    assert.equal((await control("POST", "sfu", {})).refuseIce, true, "the relay started again lets ICE through");
    assert.equal((await control("POST", "sfu", { refuseIce: false })).refuseIce, false);
    assert.equal((await control("POST", "sfu", {})).refuseIce, false);
  });

  it("takes a participant's media only from that participant", async () => {
    const a = await join("key-media-a");
    const b = await join("key-media-b");
    for (const p of [a, b]) await p.next((m) => m.kind === "msg" && m.body.type === "studioState");
    const page = (id, clientId, url) => ({
      type: "addSubgraph",
      subgraph: {
        nodes: {},
        sources: {
          [id]: {
            type: "browser",
            id,
            streamId: id,
            clientId,
            key: id,
            name: "Page",
            url,
            video: { deviceName: url, width: 640, height: 360, framerate: 0.0, mute: false },
          },
        },
      },
    });
    const cases = [
      {
        name: "a page for b, from a",
        from: a,
        change: page("page-for-b", b.clientId, "http://127.0.0.1:9/"),
        success: false,
      },
      { name: "a's own page", from: a, change: page("page-of-a", a.clientId, "https://example.org/"), success: true },
      {
        name: "a's page pointed elsewhere by b",
        from: b,
        change: { type: "setBrowserUrl", id: "page-of-a", key: "k2", url: "http://127.0.0.1:9/" },
        success: false,
      },
      {
        name: "a's page pointed elsewhere by a",
        from: a,
        change: { type: "setBrowserUrl", id: "page-of-a", key: "k3", url: "https://example.net/" },
        success: true,
      },
    ];
    for (const [index, { name, from, change, success }] of cases.entries()) {
      const id = `media-${index}`;
      from.socket.send(JSON.stringify({ kind: "msg", id, body: { type: "appendStateChange", data: change } }));
      assert.deepEqual(await from.next((m) => m.kind === "ack" && m.id === id), { kind: "ack", id, success }, name);
    }
    // Only the accepted changes reached the other side, in order.
    const relayed = [];
    for (let i = 0; i < 2; ++i)
      relayed.push((await b.next((m) => m.kind === "msg" && m.body.type === "stateChanged")).body.data);
    assert.deepEqual(
      relayed.map((c) => c.type),
      ["addSubgraph", "setBrowserUrl"],
    );
    assert.equal(relayed[1].url, "https://example.net/");
    const c = await join("key-media-c");
    const studio = (await c.next((m) => m.kind === "msg" && m.body.type === "studioState")).body.data;
    assert.equal(studio.graph.sources["page-for-b"], undefined);
    assert.equal(studio.graph.sources["page-of-a"].url, "https://example.net/");
    for (const p of [a, b, c]) p.socket.close();
  });
});

// The service stopped and started again on its state folder: the signed-in
// session, the studio and what the studio holds are still there.
describe("the local service restarted on the same state folder", { timeout: 120_000 }, () => {
  let folder;
  const started = [];
  before(() => {
    assert.ok(relayPath && existsSync(relayPath), `the relay (QUILLMOOR_LOCAL_RELAY=${relayPath})`);
    folder = mkdtempSync(join(tmpdir(), "quillmoor-service-restart-"));
  });
  after(() => {
    for (const service of started) service.child.kill();
    rmSync(folder, { recursive: true, force: true });
  });

  async function start() {
    const service = await startService(relayPath, { stateDir: folder });
    started.push(service);
    const base = `http://127.0.0.1:${service.port}`;
    const call = async (method, path, { body, token } = {}) => {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = `Bearer ${token}`;
      const answer = await fetch(`${base}${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: answer.status, body: await answer.json().catch(() => null) };
    };
    // The studio's whole state as a participant joining now receives it.
    const joinedStudio = async (token, studioId) => {
      const granted = await call("POST", "/api/ws_token", {
        token,
        body: {
          clientIdPrivateKey: "key-kept",
          clientSessionIdSalt: "salt",
          resourceId: studioId,
          resourceType: "studio",
        },
      });
      assert.equal(granted.status, 200, JSON.stringify(granted.body));
      const socket = new WebSocket(
        `ws://127.0.0.1:${service.port}/ws/multiplayer/${studioId}?token=${granted.body.token}`,
      );
      const studio = await new Promise((resolve, reject) => {
        socket.on("message", (data) => {
          const message = JSON.parse(String(data));
          if (message.kind === "msg" && message.body.type === "studioState") resolve(message.body.data);
        });
        socket.once("error", reject);
      });
      return { socket, studio };
    };
    return { service, call, joinedStudio };
  }

  it("keeps the session, the studio and its content", async () => {
    const first = await start();
    const { jwt, teamId } = (await first.call("POST", "/__control/session")).body;
    const studioId = (await first.call("GET", `/api/teams/${teamId}/studios`, { token: jwt })).body.studios[0].id;
    const { socket, studio } = await first.joinedStudio(jwt, studioId);
    const change = {
      type: "setSourceName",
      id: studio.settings.activeSceneId,
      key: "k-kept",
      name: "Kept across the service's restart",
    };
    socket.send(JSON.stringify({ kind: "msg", id: "kept-1", body: { type: "appendStateChange", data: change } }));
    await new Promise((resolve) =>
      socket.on("message", (data) => JSON.parse(String(data)).kind === "ack" && resolve()),
    );
    socket.close();
    const ended = new Promise((resolve) => first.service.child.once("exit", resolve));
    first.service.child.kill("SIGTERM");
    await ended;
    assert.ok(existsSync(join(folder, "service.json")), "the state folder stays");
    assert.equal(statSync(join(folder, "service.json")).mode & 0o077, 0, "the kept sessions are the user's alone");

    const second = await start();
    const team = await second.call("GET", "/api/team", { token: jwt });
    assert.equal(team.status, 200, "the session signed in before is still signed in");
    assert.equal(team.body.id, teamId);
    const studios = (await second.call("GET", `/api/teams/${teamId}/studios`, { token: jwt })).body.studios;
    assert.deepEqual(
      studios.map((s) => s.id),
      [studioId],
    );
    const again = await second.joinedStudio(jwt, studioId);
    assert.equal(again.studio.graph.sources[change.id]?.name, change.name);
    again.socket.close();
    assert.equal((await second.call("GET", "/api/team", { token: "f".repeat(64) })).status, 401);
  });
});
