// A text that a list repeats once per row with only one value changed (a
// label naming the row's item): translated once, with a marker where the
// value goes, then each row's value put in the marker's place. A full
// translation per row cost more than everything else a large studio's
// event makes the list do.
import type { TFunction } from "i18next";

const kMarker = "\u0000";

export function rowText(t: TFunction, key: string, variable: string): (value: string) => string {
  const parts = (t(key, { [variable]: kMarker }) as string).split(kMarker);
  return (value) => parts.join(value);
}
