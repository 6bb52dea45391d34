// Which language the interface starts in, and where the choice is kept.

export const languages = ["en", "es", "fr", "pt"] as const;
export type Language = (typeof languages)[number];
export const languageKey = "i18nextLng";

export const isLanguage = (value: unknown): value is Language =>
  typeof value === "string" && (languages as readonly string[]).includes(value);

// The stored choice when it is one of ours; else the system language's
// first part ("fr" of "fr-CA") when it is; else English.
export function pickLanguage(stored: string | null | undefined, systemTag: string | null | undefined): Language {
  if (isLanguage(stored)) return stored;
  const primary = (systemTag ?? "").split("-")[0].toLowerCase();
  return isLanguage(primary) ? primary : "en";
}
