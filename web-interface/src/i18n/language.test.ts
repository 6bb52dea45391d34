import { describe, expect, it } from "vitest";
import { createI18n } from ".";
import { pickLanguage } from "./language";
import en from "./locales/en";
import es from "./locales/es";
import fr from "./locales/fr";
import pt from "./locales/pt";

describe("the start-up language", () => {
  it.each([
    ["a stored language wins", "pt", "fr-CA", "pt"],
    ["an unknown stored language gives way to Canadian French", "de", "fr-CA", "fr"],
    ["nothing stored and a Spanish system", null, "es-419", "es"],
    ["an upper-case system tag", null, "PT-BR", "pt"],
    ["neither known", "de", "ja-JP", "en"],
    ["nothing at all", undefined, undefined, "en"],
    ["a stored empty text", "", "en-GB", "en"],
  ])("%s", (_name, stored, system, expected) => {
    expect(pickLanguage(stored, system)).toBe(expected);
  });
});

describe("the texts", () => {
  it("fall back to English for a text a language lacks", async () => {
    const i18n = await createI18n("fr", false);
    i18n.addResource("en", "common", "onlyInEnglish", "Only in English");
    expect(i18n.t("common:onlyInEnglish")).toBe("Only in English");
    expect(i18n.t("common:offlineTitle")).toBe("Pas de connexion internet");
  });

  it.each([
    ["en", "{{name}} has entered the studio", "Ana has entered the studio", "3 people have entered the studio"],
    ["es", "", "Ana ha entrado en el estudio", "3 personas han entrado en el estudio"],
  ])("count and name in %s", async (language, _unused, one, several) => {
    const i18n = await createI18n(language as "en", false);
    expect(i18n.t("common:clientJoined", { count: 1, name: "Ana" })).toBe(one);
    expect(i18n.t("common:clientJoined", { count: 3, name: "Ana" })).toBe(several);
  });

  // A translation that names another placeholder than English would show a
  // raw "{{…}}" or drop the value.
  it.each([
    ["es", es],
    ["fr", fr],
    ["pt", pt],
  ])("%s keeps the placeholders of every English text", (_language, texts) => {
    const placeholders = (text: string) => [...text.matchAll(/{{(\w+)}}|<(\w+)>/g)].map((m) => m[1] ?? m[2]).sort();
    for (const [ns, entries] of Object.entries(en)) {
      for (const [key, text] of Object.entries(entries as Record<string, string>)) {
        const translated = (texts as Record<string, Record<string, string>>)[ns]?.[key];
        if (translated !== undefined) expect(placeholders(translated), `${ns}:${key}`).toEqual(placeholders(text));
      }
    }
  });
});
