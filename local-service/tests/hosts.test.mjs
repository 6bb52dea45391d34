// Who may talk to the local service: requests named for it (127.0.0.1 or
// localhost) and, for its website forms, its own pages. A page of another
// site reaches 127.0.0.1 through DNS rebinding or a cross-site form, and is
// refused before anything is read or changed.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { request } from "node:http";
import { after, before, describe, it } from "node:test";
import { startService } from "./service.mjs";

// One exchange with the Host and headers given verbatim (a Host of null is
// left out); an accepted websocket upgrade answers 101.
function exchange(port, method, path, { headers = {}, body = "" } = {}) {
  const sent = Object.fromEntries(
    Object.entries({ "Content-Length": Buffer.byteLength(body), ...headers }).filter(([, value]) => value !== null),
  );
  return new Promise((resolve, reject) => {
    const outgoing = request({ host: "127.0.0.1", port, method, path, setHost: false, headers: sent }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    outgoing.on(
      "upgrade",
      (response, socket) => (socket.destroy(), resolve({ status: response.statusCode, body: "" })),
    );
    outgoing.on("error", reject);
    outgoing.end(body);
  });
}

const upgradeHeaders = {
  Connection: "Upgrade",
  Upgrade: "websocket",
  "Sec-WebSocket-Version": "13",
  "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
};

describe("the local service's hosts and origins", { timeout: 60_000 }, () => {
  let service, port;
  const challengeState = async (challenge) =>
    JSON.parse(
      (
        await exchange(port, "GET", `/api/sessions/app-auth?challenge=${challenge}`, {
          headers: { Host: `127.0.0.1:${port}` },
        })
      ).body,
    ).readyToVerify;
  // A sign-in challenge the service's sign-in page has shown.
  const newChallenge = async () => {
    const challenge = createHash("sha256").update(randomBytes(32)).digest("hex");
    const shown = await exchange(port, "GET", `/app-auth-redirect?challenge=${challenge}`, {
      headers: { Host: `localhost:${port}` },
    });
    assert.equal(shown.status, 200, shown.body);
    return challenge;
  };
  const postForm = (challenge, headers) =>
    exchange(port, "POST", "/app-auth-redirect", {
      headers: { "Content-Type": "application/x-www-form-urlencoded", Host: `127.0.0.1:${port}`, ...headers },
      body: `challenge=${challenge}`,
    });

  before(async () => {
    service = await startService();
    port = service.port;
  });

  after(() => service?.child.kill());

  it("answers requests named for 127.0.0.1 or localhost, with or without the port", async () => {
    for (const host of ["127.0.0.1", `127.0.0.1:${port}`, "localhost", `localhost:${port}`, `LocalHost:${port}`]) {
      const answer = await exchange(port, "GET", "/__control/state", { headers: { Host: host } });
      assert.equal(answer.status, 200, `${host}: ${answer.body}`);
      assert.ok(Array.isArray(JSON.parse(answer.body).challenges), host);
      assert.equal(
        (await exchange(port, "GET", "/subscriptions", { headers: { Host: host, ...upgradeHeaders } })).status,
        101,
        host,
      );
    }
  });

  it("refuses every request named for another host, before reading or changing anything", async () => {
    const challenge = await newChallenge();
    const foreign = [
      "evil.example",
      `evil.example:${port}`,
      `127.0.0.1.evil.example:${port}`,
      "localhost.evil.example",
      `localhost@evil.example:${port}`,
      null,
    ];
    for (const host of foreign) {
      const cases = [
        ["GET", "/__control/state", {}, ""],
        ["POST", "/__control/approve", { "Content-Type": "application/json" }, JSON.stringify({ challenge })],
        ["GET", `/api/sessions/app-auth?challenge=${challenge}`, {}, ""],
        [
          "POST",
          "/app-auth-redirect",
          { "Content-Type": "application/x-www-form-urlencoded" },
          `challenge=${challenge}`,
        ],
        ["GET", "/subscriptions", upgradeHeaders, ""],
      ];
      for (const [method, path, headers, body] of cases) {
        const answer = await exchange(port, method, path, { headers: { ...headers, Host: host }, body });
        // Node's server itself refuses a request without Host, upgrades aside.
        const status = host === null && !headers.Upgrade ? 400 : 403;
        assert.equal(answer.status, status, `${method} ${path} for Host "${host}": ${answer.body}`);
        assert.doesNotMatch(answer.body, new RegExp(challenge), `${method} ${path} for Host "${host}"`);
      }
    }
    assert.equal(await challengeState(challenge), false);
  });

  it("takes a sign-in form only from its own pages", async () => {
    const refused = [
      "http://evil.example",
      `http://evil.example:${port}`,
      "null",
      `http://localhost:${port}`,
      `https://127.0.0.1:${port}`,
      `http://127.0.0.1:${port + 1}`,
    ];
    const challenge = await newChallenge();
    for (const origin of refused) {
      const answer = await postForm(challenge, { Origin: origin });
      assert.equal(answer.status, 403, `${origin}: ${answer.body}`);
      assert.equal(await challengeState(challenge), false, origin);
    }
    // The page the service served (as the browser names it), and a caller
    // that is no browser page.
    for (const headers of [{ Origin: `http://127.0.0.1:${port}` }, {}]) {
      const own = await newChallenge();
      const answer = await postForm(own, headers);
      assert.equal(answer.status, 200, `${JSON.stringify(headers)}: ${answer.body}`);
      assert.equal(await challengeState(own), true, JSON.stringify(headers));
    }
  });
});
