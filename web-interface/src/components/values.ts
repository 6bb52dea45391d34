// Checks of what the user types into the panels, made before any command
// leaves: a number must be finite and inside its range, a text must fit its
// length. The reason is a text key of the "studio" namespace.

export type Checked<T> = { ok: true; value: T } | { ok: false; reason: string; values?: Record<string, number> };

export interface NumberRule {
  min: number;
  max: number;
  integer?: boolean;
}

const refused = (reason: string, values?: Record<string, number>): Checked<never> => ({
  ok: false,
  reason,
  ...(values ? { values } : {}),
});

// A typed number: the whole text must be a decimal number (no "1e999", no
// "12px", no empty field), finite and between `min` and `max`.
export function checkNumber(input: string | number, rule: NumberRule): Checked<number> {
  const text = typeof input === "number" ? String(input) : input.trim();
  if (!/^[-+]?(\d+\.?\d*|\.\d+)$/.test(text)) return refused("valueNotNumber");
  const value = Number(text);
  if (!Number.isFinite(value)) return refused("valueNotNumber");
  if (rule.integer && !Number.isInteger(value)) return refused("valueNotWhole");
  if (value < rule.min || value > rule.max) return refused("valueOutOfRange", { min: rule.min, max: rule.max });
  return { ok: true, value };
}

export interface TextRule {
  maxLength: number;
  // Empty after trimming is refused with this reason; absent allows it.
  emptyReason?: string;
}

// A typed text, trimmed; its length counts characters, not UTF-16 units.
export function checkText(input: string, rule: TextRule): Checked<string> {
  const value = input.trim();
  if (value.length === 0 && rule.emptyReason) return refused(rule.emptyReason);
  if ([...value].length > rule.maxLength) return refused("textTooLong", { limit: rule.maxLength });
  return { ok: true, value };
}

// Limits of what the panels send.
export const limits = {
  name: 100,
  bannerContent: 500,
  chatMessage: 2_000,
  // Canvas units: sixteen times the 1920-unit canvas either way.
  position: 30_720,
  size: 30_720,
  // The core's own ceiling of a source's volume.
  volume: 10,
  blurRadius: 100,
  cornerRadius: 540,
  borderWidth: 200,
} as const;

// A value the user handed over from a control: the control keeps showing it
// while the studio still shows `over`, the value it replaces, since a busy
// program answers late. Once the program has answered and a studio came
// after the hand-over, or the studio shows anything else, the control shows
// the studio's value; a refused hand-over is dropped by its control.
export interface Handed<T, S> {
  value: T;
  over: T;
  studio: S;
  answered: boolean;
}
export const handedValue = <T, S>(shown: T, handed: Handed<T, S> | null, studio: S) =>
  handed !== null && handed.over === shown && !(handed.answered && handed.studio !== studio) ? handed.value : shown;
