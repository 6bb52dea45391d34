// The local recordings of the user's team, page by page from `app.db`.
import { createSlice, type PayloadAction } from "@reduxjs/toolkit";

// A row of the `recordings` table with its columns in camelCase.
export interface Recording {
  id: string;
  castId: string | null;
  durationMs: number;
  endedAt: number;
  filePath: string;
  startedAt: number | null;
  studioId: string;
  teamId: string;
  title: string | null;
}

export const recordings = createSlice({
  name: "recordings",
  initialState: { list: [] as Recording[], hasMore: false, loading: false, error: false },
  reducers: {
    loading: (state) => void ((state.loading = true), (state.error = false)),
    failed: (state) => void ((state.loading = false), (state.error = true)),
    // The first page replaces the list.
    firstPage: (state, action: PayloadAction<{ rows: Recording[]; hasMore: boolean }>) => {
      state.list = action.payload.rows;
      state.hasMore = action.payload.hasMore;
      state.loading = false;
    },
    // A later page adds the rows not listed yet.
    nextPage: (state, action: PayloadAction<{ rows: Recording[]; hasMore: boolean }>) => {
      const known = new Set(state.list.map((r) => r.id));
      state.list.push(...action.payload.rows.filter((r) => !known.has(r.id)));
      state.hasMore = action.payload.hasMore;
      state.loading = false;
    },
    removed: (state, action: PayloadAction<string>) =>
      void (state.list = state.list.filter((r) => r.id !== action.payload)),
  },
});
