// Writes the sign-in screens' glow picture (src/assets/glow.png): a soft
// light in the accent's blue, brightest at the top centre and fading out
// in an ellipse, on a transparent ground. Deterministic: two runs write the
// same bytes. Run with `node scripts/make-glow.mjs` after changing it.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const width = 1200;
const height = 720;
const colour = [108, 140, 255];

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
};

// Each row: a filter byte (none), then RGBA pixels.
const rows = Buffer.alloc(height * (1 + width * 4));
for (let y = 0; y < height; y++) {
  const row = y * (1 + width * 4);
  for (let x = 0; x < width; x++) {
    const dx = (x - width / 2) / (width * 0.45);
    const dy = (y - height * 0.1) / (height * 0.75);
    const d = Math.sqrt(dx * dx + dy * dy);
    // Smooth fall-off to nothing at the ellipse's rim.
    const t = Math.max(0, 1 - d);
    // A fixed dither breaks the 8-bit steps into grain instead of rings.
    const grain = (((x * 73856093) ^ (y * 19349663)) >>> 0) / 2 ** 32;
    const alpha = Math.min(255, Math.floor(255 * 0.55 * t * t * (3 - 2 * t) + grain));
    rows.set([...colour, alpha], row + 1 + x * 4);
  }
}
const header = Buffer.alloc(13);
header.writeUInt32BE(width, 0);
header.writeUInt32BE(height, 4);
header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA, deflate, no filter, not interlaced
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("IDAT", deflateSync(rows, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(new URL("../src/assets/glow.png", import.meta.url), png);
