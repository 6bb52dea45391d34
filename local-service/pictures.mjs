// Pictures the service keeps as files of its state folder, one per id, so
// that a restart on the same folder serves them again. What each picture
// belongs to (its address, a name) is the caller's record, listed with the
// rest of the service's data; a record whose file is gone or no longer a
// picture is left out, saying so.

import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export function keptPictures({ folder, imageType, kept = [], label }) {
  const pictures = new Map(); // id -> { mime, bytes, record }
  let storedBytes = 0;
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  // Ids are ours (letters and digits), never a path of someone else's.
  const fileOf = (pictureId) => join(folder, pictureId);
  for (const record of kept) {
    if (!/^[A-Za-z0-9]+$/.test(record.id) || typeof record.url !== "string") continue;
    try {
      const bytes = readFileSync(fileOf(record.id));
      const mime = imageType(bytes);
      if (!mime) throw new Error("it is no longer a picture");
      pictures.set(record.id, { mime, bytes, record });
      storedBytes += bytes.length;
    } catch (error) {
      console.error(`The kept ${label} ${record.id} cannot be read (${error.message}); it is left out`);
    }
  }
  return {
    get: (pictureId) => pictures.get(pictureId),
    storedBytes: () => storedBytes,
    size: () => pictures.size,
    add(record, bytes, mime) {
      writeFileSync(fileOf(record.id), bytes, { mode: 0o600 });
      pictures.set(record.id, { mime, bytes, record });
      storedBytes += bytes.length;
    },
    remove(pictureId) {
      const picture = pictures.get(pictureId);
      if (!picture) return false;
      storedBytes -= picture.bytes.length;
      pictures.delete(pictureId);
      rmSync(fileOf(pictureId), { force: true });
      return true;
    },
    records: () => [...pictures.values()].map((picture) => picture.record),
  };
}
