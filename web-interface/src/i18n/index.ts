// The interface's texts: four languages, English where one lacks a text.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./locales/en";
import es from "./locales/es";
import fr from "./locales/fr";
import pt from "./locales/pt";
import { panelTexts } from "./locales/panels";
import { languageKey, type Language } from "./language";
import type { KeyValueStore } from "../storage";

export const namespaces = [
  "api",
  "broadcastModal",
  "common",
  "destinations",
  "emails",
  "login",
  "oauth",
  "studio",
  "studioShared",
  "studioWeb",
] as const;
// The studio panels' texts join each language's "studio" namespace.
const withPanels = <T extends { studio?: object }>(texts: T, panels: object) => ({
  ...texts,
  studio: { ...texts.studio, ...panels },
});
export const resources = {
  en: withPanels(en, panelTexts.en),
  es: withPanels(es, panelTexts.es),
  fr: withPanels(fr, panelTexts.fr),
  pt: withPanels(pt, panelTexts.pt),
};

export async function createI18n(language: Language, react = true): Promise<i18n> {
  const instance = i18next.createInstance();
  if (react) instance.use(initReactI18next);
  await instance.init({
    lng: language,
    fallbackLng: "en",
    supportedLngs: ["en", "es", "fr", "pt"],
    ns: [...namespaces],
    defaultNS: "common",
    resources,
    interpolation: { escapeValue: false },
    returnNull: false,
  });
  return instance;
}

// Switches the interface and keeps the choice for the next start.
export async function chooseLanguage(instance: i18n, store: KeyValueStore, language: Language) {
  store.setItem(languageKey, language);
  await instance.changeLanguage(language);
}
