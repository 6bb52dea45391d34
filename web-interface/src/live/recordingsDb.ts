// The `recordings` table of the program's database, through the SQL plugin:
// pages of the team's recordings (newest start first, then ascending
// identifier, so rows sharing one start are never skipped or repeated),
// new rows when a recording ends, and deletions.
import { faultLines, integer, nullable, object, string, array, type FormType } from "../ipc/forms";
import type { Transport } from "../ipc/transport";
import type { Recording } from "../store/recordings";

export const kDatabase = "sqlite:app.db";
export const kFirstPageOnScreen = 30;
export const kFirstPageAfterChange = 20;
export const kLaterPage = 10;

export interface Sql {
  select(query: string, values: unknown[]): Promise<unknown>;
  execute(query: string, values: unknown[]): Promise<unknown>;
}

// The database is loaded once per page; a failed load is tried again by the next call.
const loads = new WeakMap<Transport, Promise<unknown>>();
export function pluginSql(transport: Transport): Sql {
  const loaded = () => {
    let load = loads.get(transport);
    if (!load) {
      load = transport.invoke("plugin:sql|load", { db: kDatabase });
      load.catch(() => loads.delete(transport));
      loads.set(transport, load);
    }
    return load;
  };
  return {
    select: async (query, values) => (
      await loaded(),
      transport.invoke("plugin:sql|select", { db: kDatabase, query, values })
    ),
    execute: async (query, values) => (
      await loaded(),
      transport.invoke("plugin:sql|execute", { db: kDatabase, query, values })
    ),
  };
}

const rowForm = array(
  object({
    cast_id: nullable(string),
    duration_ms: integer,
    ended_at: integer,
    file_path: string,
    id: string,
    started_at: nullable(integer),
    studio_id: string,
    team_id: string,
    title: nullable(string),
  }),
);

function recordingsOf(rows: unknown): Recording[] {
  const faults = rowForm.check(rows);
  if (faults.length > 0) throw new Error(`Unexpected recordings rows\n${faultLines(faults).join("\n")}`);
  return (rows as FormType<typeof rowForm>).map((r) => ({
    castId: r.cast_id,
    durationMs: r.duration_ms,
    endedAt: r.ended_at,
    filePath: r.file_path,
    id: r.id,
    startedAt: r.started_at,
    studioId: r.studio_id,
    teamId: r.team_id,
    title: r.title,
  }));
}

export const cursorOf = (row: Pick<Recording, "startedAt" | "id">) => `${row.startedAt}-${row.id}`;

export function parseCursor(cursor: string): { startedAt: number; id: string } {
  const at = cursor.indexOf("-");
  const number = at > 0 ? cursor.slice(0, at) : "";
  if (!/^\d+$/.test(number)) throw new Error("Invalid db cursor");
  return { startedAt: Number(number), id: cursor.slice(at + 1) };
}

export interface Page {
  rows: Recording[];
  hasMore: boolean;
}

// One row more than asked says whether more exist.
const page = (rows: Recording[], limit: number): Page => ({ rows: rows.slice(0, limit), hasMore: rows.length > limit });

export async function firstPage(sql: Sql, teamId: string, limit: number): Promise<Page> {
  const rows = await sql.select("SELECT * FROM recordings WHERE team_id = ? ORDER BY started_at desc, id asc LIMIT ?", [
    teamId,
    limit + 1,
  ]);
  return page(recordingsOf(rows), limit);
}

export async function nextPage(sql: Sql, teamId: string, cursor: string, limit = kLaterPage): Promise<Page> {
  const { startedAt, id } = parseCursor(cursor);
  const rows = await sql.select(
    "SELECT * FROM recordings WHERE team_id = ? AND (started_at < ? OR (started_at = ? AND id > ?)) ORDER BY started_at desc, id asc LIMIT ?",
    [teamId, startedAt, startedAt, id, limit + 1],
  );
  return page(recordingsOf(rows), limit);
}

export async function insertRecording(sql: Sql, row: Recording) {
  await sql.execute(
    "INSERT into recordings (cast_id, duration_ms, ended_at, file_path, id, started_at, studio_id, team_id, title) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    [row.castId, row.durationMs, row.endedAt, row.filePath, row.id, row.startedAt, row.studioId, row.teamId, row.title],
  );
}

export async function recordingById(sql: Sql, id: string): Promise<Recording> {
  const [row] = recordingsOf(await sql.select("SELECT * FROM recordings WHERE id = ?", [id]));
  if (!row) throw new Error("Recording not found");
  return row;
}

export async function deleteRecordingRow(sql: Sql, id: string) {
  await sql.execute("DELETE FROM recordings WHERE id = ?", [id]);
}

export async function recordingsOfCasts(sql: Sql, castIds: string[]): Promise<Recording[]> {
  if (castIds.length === 0) return [];
  return recordingsOf(
    await sql.select(`SELECT * FROM recordings WHERE cast_id IN (${castIds.map(() => "?").join(", ")})`, castIds),
  );
}

// The table's orders; an empty title sorts as an empty text.
export type RecordingSort = { by: "title" | "start" | "duration"; descending: boolean };
export function sortRecordings(rows: Recording[], sort: RecordingSort): Recording[] {
  const key = (r: Recording): string | number =>
    sort.by === "title" ? (r.title ?? "") : sort.by === "start" ? (r.startedAt ?? 0) : r.durationMs;
  const sign = sort.descending ? -1 : 1;
  return [...rows].sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    const order = typeof ka === "string" ? ka.localeCompare(kb as string) : ka - (kb as number);
    return order === 0 ? a.id.localeCompare(b.id) : sign * order;
  });
}

// "1h 02m 03s", "2m 03s", "3s".
export function durationText(ms: number) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  const pad = (n: number) => String(n).padStart(2, "0");
  if (h > 0) return `${h}h ${pad(m)}m ${pad(s)}s`;
  if (m > 0) return `${m}m ${pad(s)}s`;
  return `${s}s`;
}

// Removes a recording: its file first (a file that cannot be removed only
// warns), then its row. Throws when the row is gone or cannot be deleted.
export async function deleteRecording(
  sql: Sql,
  id: string,
  removeFile: (path: string) => Promise<unknown>,
  log: Pick<Console, "warn">,
) {
  const row = await recordingById(sql, id);
  try {
    await removeFile(row.filePath);
  } catch (error) {
    log.warn("Failed to delete recording file, continuing with DB deletion", error);
  }
  await deleteRecordingRow(sql, id);
}
