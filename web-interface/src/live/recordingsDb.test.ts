import { afterEach, describe, expect, it, vi } from "vitest";
import { sqliteFile } from "../test-support/sqlite";
import type { Recording } from "../store/recordings";
import {
  cursorOf,
  deleteRecording,
  firstPage,
  insertRecording,
  nextPage,
  parseCursor,
  recordingsOfCasts,
  sortRecordings,
} from "./recordingsDb";

const row = (id: string, startedAt: number | null, fields: Partial<Recording> = {}): Recording => ({
  id,
  castId: null,
  durationMs: 1000,
  endedAt: (startedAt ?? 0) + 1000,
  filePath: `/m/${id}.mp4`,
  startedAt,
  studioId: "S1",
  teamId: "T1",
  title: id,
  ...fields,
});

let database: ReturnType<typeof sqliteFile> | null = null;
afterEach(() => database?.dispose());
async function withRows(rows: Recording[]) {
  database = sqliteFile();
  for (const r of rows) await insertRecording(database, r);
  return database;
}

// Each statement runs the sqlite3 shell once: slow on a busy machine.
describe("the recordings list", { timeout: 30_000 }, () => {
  // Three rows share one start: paging by the last row's start and
  // identifier neither skips nor repeats any of them.
  it("pages through rows sharing a start time in identifier order, once each", async () => {
    const sql = await withRows([
      row("e", 300),
      row("b", 200),
      row("a", 200),
      row("c", 200),
      row("z", 100),
      row("other", 250, { teamId: "T2" }),
    ]);
    const first = await firstPage(sql, "T1", 2);
    expect(first.rows.map((r) => r.id)).toEqual(["e", "a"]);
    expect(first.hasMore).toBe(true);
    const seen = [...first.rows];
    for (let page = first; page.hasMore;) {
      page = await nextPage(sql, "T1", cursorOf(seen.at(-1)!), 2);
      seen.push(...page.rows);
    }
    expect(seen.map((r) => r.id)).toEqual(["e", "a", "b", "c", "z"]);
  });

  it("reads rows back with their columns in camelCase", async () => {
    const written = row("r1", 5, { castId: "C1", title: null, durationMs: 4321 });
    const sql = await withRows([written]);
    expect((await firstPage(sql, "T1", 30)).rows).toEqual([written]);
    expect(await recordingsOfCasts(sql, ["C1", "C2"])).toEqual([written]);
    expect(await recordingsOfCasts(sql, [])).toEqual([]);
  });

  it.each([
    ["1700000000000-abc", { startedAt: 1700000000000, id: "abc" }],
    ["0-x", { startedAt: 0, id: "x" }],
  ])("reads the cursor %s", (cursor, expected) => expect(parseCursor(cursor)).toEqual(expected));

  it.each(["-abc", "abc-def", "null-abc", "12", ""])("refuses the cursor %j", (cursor) =>
    expect(() => parseCursor(cursor)).toThrow("Invalid db cursor"),
  );

  it("deletes the row even when its file cannot be removed", async () => {
    const sql = await withRows([row("keep", 2), row("gone", 1)]);
    const log = { warn: vi.fn() };
    await deleteRecording(
      sql,
      "gone",
      async () => Promise.reject(new Error("Command plugin:fs|remove not allowed by ACL")),
      log,
    );
    expect(log.warn).toHaveBeenCalledWith(
      "Failed to delete recording file, continuing with DB deletion",
      expect.anything(),
    );
    expect((await firstPage(sql, "T1", 20)).rows.map((r) => r.id)).toEqual(["keep"]);
    await expect(deleteRecording(sql, "gone", async () => undefined, log)).rejects.toThrow("Recording not found");
  });

  it("sorts an empty title as an empty text, ties by identifier", () => {
    const rows = [
      row("b", 1, { title: "Beta" }),
      row("n", 2, { title: null }),
      row("a", 3, { title: "alpha" }),
      row("e", 4, { title: "" }),
    ];
    expect(sortRecordings(rows, { by: "title", descending: false }).map((r) => r.id)).toEqual(["e", "n", "a", "b"]);
    expect(sortRecordings(rows, { by: "start", descending: true }).map((r) => r.id)).toEqual(["e", "a", "n", "b"]);
  });
});
