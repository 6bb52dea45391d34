// The local service's image sources as the program uses them: a signed-in
// upload of the team's picture, the answered address serving the same bytes
// to anyone, and the deletion by that address.
import assert from "node:assert/strict";
import { request } from "node:http";
import { after, before, describe, it } from "node:test";
import { deflateSync } from "node:zlib";
import { kMaxImageBytes } from "../images.mjs";
import { kMaxThumbnailBytes } from "../thumbnails.mjs";
import { startService } from "./service.mjs";

// A 2 x 1 RGB picture: one red and one blue pixel. The CRCs are not checked
// by the service, which judges a picture by its signature.
function png() {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    return Buffer.concat([length, Buffer.from(type, "latin1"), data, Buffer.alloc(4)]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(1, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const pixels = deflateSync(Buffer.from([0, 255, 0, 0, 0, 0, 255]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", pixels),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// The raw exchange, so that a refusal before the whole body is read is seen
// as the answer it is (the service stops reading and closes).
function send(base, method, path, { headers = {}, body = Buffer.alloc(0) } = {}) {
  return new Promise((resolve, reject) => {
    const outgoing = request(
      new URL(path, base),
      { method, headers: { "Content-Length": body.length, ...headers } },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () =>
          resolve({ status: response.statusCode, type: response.headers["content-type"], body: Buffer.concat(chunks) }),
        );
      },
    );
    // Writing the rest of a refused body may fail once the answer is in.
    outgoing.on("error", (error) => (outgoing.writableFinished ? undefined : reject(error)));
    outgoing.end(body);
  });
}

// A multipart body as the program's HTTP client writes it.
async function form(fields) {
  const data = new FormData();
  for (const [name, value] of Object.entries(fields)) {
    if (Buffer.isBuffer(value)) data.append(name, new Blob([value], { type: "image/png" }), "picture.png");
    else data.append(name, value);
  }
  const encoded = new Response(data);
  return {
    headers: { "Content-Type": encoded.headers.get("content-type") },
    body: Buffer.from(await encoded.arrayBuffer()),
  };
}

// A service of the suite's own, with a signed-in session: `base`, `jwt` and
// `teamId` are set once it has started; `upload` posts a multipart form to
// one of its paths with the session's token (or `token`).
function signedInService() {
  const started = {
    bearer: (token = started.jwt) => ({ Authorization: `Bearer ${token}` }),
    async upload(path, fields, token) {
      const { headers, body } = await form(fields);
      return send(started.base, "POST", path, { headers: { ...headers, ...started.bearer(token) }, body });
    },
  };
  let service;
  before(async () => {
    service = await startService();
    started.base = `http://127.0.0.1:${service.port}`;
    const session = await fetch(`${started.base}/__control/session`, { method: "POST" });
    Object.assign(started, await session.json());
  });
  after(() => service?.child.kill());
  return started;
}

describe("the local service's image sources", { timeout: 60_000 }, () => {
  const started = signedInService();
  let base, teamId;
  before(() => ({ base, teamId } = started));
  const { bearer } = started;
  const upload = (fields, token) => started.upload("/api/image-sources", fields, token);
  const remove = (url, token) => {
    const body = Buffer.from(JSON.stringify({ url }));
    return send(base, "DELETE", "/api/image-sources", {
      headers: { "Content-Type": "application/json", ...bearer(token) },
      body,
    });
  };

  it("keeps an uploaded picture at the address it answers until it is deleted there", async () => {
    const picture = png();
    const uploaded = await upload({ teamId, image: picture });
    assert.equal(uploaded.status, 200, uploaded.body.toString());
    const { url } = JSON.parse(uploaded.body);
    assert.match(url, new RegExp(`^${base}/image-sources/[A-Za-z0-9]{24}$`));

    // Fetched as the program fetches a studio's pictures: no token.
    const fetched = await send(base, "GET", new URL(url).pathname);
    assert.equal(fetched.status, 200);
    assert.equal(fetched.type, "image/png");
    assert.deepEqual(fetched.body, picture);

    // Without a session it stays.
    assert.equal((await remove(url, "not-a-session")).status, 401);
    assert.equal((await send(base, "GET", new URL(url).pathname)).status, 200);

    assert.equal((await remove(url)).status, 204);
    assert.equal((await send(base, "GET", new URL(url).pathname)).status, 404);
    assert.equal((await remove(url)).status, 404);
  });

  it("keeps two uploads of the same picture apart", async () => {
    const [first, second] = await Promise.all([upload({ teamId, image: png() }), upload({ teamId, image: png() })]);
    const urls = [first, second].map((answer) => JSON.parse(answer.body).url);
    assert.notEqual(urls[0], urls[1]);
    assert.equal((await remove(urls[0])).status, 204);
    assert.equal((await send(base, "GET", new URL(urls[1]).pathname)).status, 200);
  });

  it("refuses an upload that is not the signed-in team's picture", async () => {
    const text = Buffer.from("<svg xmlns='http://www.w3.org/2000/svg'/>");
    const cases = [
      { name: "no session", fields: () => ({ teamId, image: png() }), token: "", status: 401, message: "Unauthorized" },
      {
        name: "another team",
        fields: () => ({ teamId: "someone-else", image: png() }),
        status: 404,
        message: "Team not found",
      },
      { name: "no team", fields: () => ({ image: png() }), status: 400, message: "Invalid teamId" },
      { name: "no picture", fields: () => ({ teamId }), status: 400, message: "Invalid image" },
      {
        name: "a picture given as text",
        fields: () => ({ teamId, image: "picture" }),
        status: 400,
        message: "Invalid image",
      },
      {
        name: "not a picture by its bytes",
        fields: () => ({ teamId, image: text }),
        status: 400,
        message: "The image is not a JPEG, PNG or WebP picture",
      },
      {
        name: "too large",
        fields: () => ({ teamId, image: Buffer.concat([png(), Buffer.alloc(kMaxImageBytes)]) }),
        status: 413,
        message: "Request body too large",
      },
    ];
    for (const { name, fields, token, status, message } of cases) {
      const answer = await upload(fields(), token);
      assert.deepEqual([answer.status, JSON.parse(answer.body).message], [status, message], name);
    }

    const plain = await send(base, "POST", "/api/image-sources", {
      headers: { "Content-Type": "application/json", ...bearer() },
      body: Buffer.from("{}"),
    });
    assert.deepEqual([plain.status, JSON.parse(plain.body).message], [415, "Expected multipart form data"]);
  });
});

// The start of a JPEG file: the service judges a picture by its signature.
const jpeg = (size = 64) => Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(size, 7)]);

describe("the local service's stream thumbnails", { timeout: 60_000 }, () => {
  const started = signedInService();
  let base, teamId;
  before(() => ({ base, teamId } = started));
  const { bearer } = started;
  const upload = (fields, token) => started.upload("/api/feed-thumbnails", fields, token);
  const post = async (path, value) => {
    const answer = await send(base, "POST", path, {
      headers: { "Content-Type": "application/json", ...bearer() },
      body: Buffer.from(JSON.stringify(value)),
    });
    return { status: answer.status, value: JSON.parse(answer.body) };
  };

  it("keeps an uploaded thumbnail at both sizes' addresses, which a feed then carries", async () => {
    const picture = jpeg();
    const uploaded = await upload({ image: picture });
    assert.equal(uploaded.status, 200, uploaded.body.toString());
    const { thumbnail90, thumbnail720 } = JSON.parse(uploaded.body);
    for (const [address, size] of [
      [thumbnail90, 90],
      [thumbnail720, 720],
    ]) {
      assert.match(address, new RegExp(`^${base}/feed-thumbnails/[A-Za-z0-9]{24}/${size}$`));
      const fetched = await send(base, "GET", new URL(address).pathname);
      assert.deepEqual([fetched.status, fetched.type], [200, "image/jpeg"]);
      assert.deepEqual(fetched.body, picture);
    }

    const destination = await post("/api/destinations", {
      platform: "customrtmp",
      teamId,
      ingestionAddress: "rtmp://127.0.0.1/live",
      streamKey: "key",
      displayName: "Local",
    });
    assert.equal(destination.status, 200, JSON.stringify(destination.value));
    const cast = await post("/api/casts", { recordAtStart: false, scheduledStartTime: null, teamId });
    assert.equal(cast.status, 200, JSON.stringify(cast.value));
    const feed = (fields) =>
      post("/api/feeds", {
        castId: cast.value.id,
        destinationId: destination.value.id,
        title: "With a picture",
        ...fields,
      });
    // An address the service never answered is no thumbnail.
    const foreign = await feed({ thumbnail90, thumbnail720: "http://elsewhere.test/picture.jpg" });
    assert.deepEqual([foreign.status, foreign.value.message], [400, "Invalid thumbnail720"]);
    const created = await feed({ thumbnail90, thumbnail720 });
    assert.equal(created.status, 200, JSON.stringify(created.value));
    assert.deepEqual([created.value.feed.thumbnail90, created.value.feed.thumbnail720], [thumbnail90, thumbnail720]);
  });

  it("refuses a thumbnail that is not a signed-in user's JPEG or WebP picture", async () => {
    const cases = [
      { name: "no session", fields: { image: jpeg() }, token: "", status: 401, message: "Unauthorized" },
      { name: "no picture", fields: {}, status: 400, message: "Invalid image" },
      {
        name: "a PNG",
        fields: { image: png() },
        status: 400,
        message: "The thumbnail is not a JPEG or WebP picture",
      },
      {
        name: "too large",
        fields: { image: jpeg(kMaxThumbnailBytes) },
        status: 413,
        message: "Request body too large",
      },
    ];
    for (const { name, fields, token, status, message } of cases) {
      const answer = await upload(fields, token);
      assert.deepEqual([answer.status, JSON.parse(answer.body).message], [status, message], name);
    }
    assert.equal((await send(base, "GET", "/feed-thumbnails/unknown/720")).status, 404);
  });
});
