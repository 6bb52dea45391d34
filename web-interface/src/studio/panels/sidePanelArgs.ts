// The arguments of the banners, themes, guests and scenes panels' commands,
// built from what the user typed or chose, checked before they leave.
import { checkText, limits, type Checked } from "../../components/values";
import type { Banner, Rgb } from "../../model/studioModel";

// A new or edited banner: its text and whether it scrolls as a ticker.
export function bannerArgs(
  content: string,
  ticker: boolean,
): Checked<{ content: string; bannerType: "banner" | "ticker" }> {
  const checked = checkText(content, { maxLength: limits.bannerContent, emptyReason: "bannerEmpty" });
  return checked.ok
    ? { ok: true, value: { content: checked.value, bannerType: ticker ? "ticker" : "banner" } }
    : checked;
}

// A click on a banner puts it on air in the scene, or takes it off when it is on air.
export const activeBannerArgs = (banner: Banner, isOnAir: boolean, sceneId: string) => ({
  bannerId: isOnAir ? null : banner.id,
  bannerType: banner.bannerType,
  sceneId,
});

// A studio chat message as the core takes it.
export function chatMessageArgs(
  text: string,
  id: string,
): Checked<{ payload: { id: string; displayName: "Host"; text: string } }> {
  const checked = checkText(text, { maxLength: limits.chatMessage, emptyReason: "chatEmpty" });
  return checked.ok ? { ok: true, value: { payload: { id, displayName: "Host", text: checked.value } } } : checked;
}

// A scene's new name.
export function nameArgs(id: string, typed: string): Checked<{ id: string; name: string }> {
  const checked = checkText(typed, { maxLength: limits.name, emptyReason: "nameEmpty" });
  return checked.ok ? { ok: true, value: { id, name: checked.value } } : checked;
}

export interface ThemeBorder {
  enabled: boolean;
  width: number;
  color: Rgb;
}
export interface Theme {
  primaryColor: Rgb;
  variant: string;
  fontName: string;
  border: ThemeBorder;
  cornerRadius: number;
  applyToMedia: boolean;
}

const isColor = (value: unknown): value is Rgb =>
  Array.isArray(value) && value.length === 3 && value.every((c) => typeof c === "number" && Number.isFinite(c));

// The theme of the studio's settings in the form `set_theme` takes back; the
// colour of the text the core derives is left out.
export function themeOf(value: unknown): Theme {
  const t = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const b = (typeof t.border === "object" && t.border !== null ? t.border : {}) as Record<string, unknown>;
  const whole = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : 0);
  return {
    primaryColor: isColor(t.primaryColor) ? t.primaryColor : [1, 1, 1],
    variant: typeof t.variant === "string" ? t.variant : "bubble",
    fontName: typeof t.fontName === "string" ? t.fontName : "",
    border: { enabled: b.enabled === true, width: whole(b.width), color: isColor(b.color) ? b.color : [0, 0, 0] },
    cornerRadius: whole(t.cornerRadius),
    applyToMedia: t.applyToMedia === true,
  };
}

// The rounded-corner choices of the camera frame; the round one sends 540.
export const themeCornerRadii = { none: 0, small: 16, medium: 48, round: 540 } as const;

export type ThemeEdit =
  | { kind: "primaryColor"; color: Rgb }
  | { kind: "fontName"; fontName: string }
  | { kind: "borderEnabled"; enabled: boolean }
  | { kind: "borderColor"; color: Rgb }
  | { kind: "borderWidth"; width: number }
  | { kind: "cornerRadius"; cornerRadius: number }
  | { kind: "applyToMedia"; applyToMedia: boolean };

// The whole theme after one edit; a width or radius that is not a whole
// number in range is refused.
export function themeEdited(theme: Theme, edit: ThemeEdit): Checked<Theme> {
  const whole = (v: number, max: number) => Number.isInteger(v) && v >= 0 && v <= max;
  switch (edit.kind) {
    case "primaryColor":
      return { ok: true, value: { ...theme, primaryColor: edit.color } };
    case "fontName":
      return { ok: true, value: { ...theme, fontName: edit.fontName } };
    case "borderEnabled":
      return { ok: true, value: { ...theme, border: { ...theme.border, enabled: edit.enabled } } };
    case "borderColor":
      return { ok: true, value: { ...theme, border: { ...theme.border, color: edit.color } } };
    case "borderWidth":
      return whole(edit.width, limits.borderWidth)
        ? { ok: true, value: { ...theme, border: { ...theme.border, width: edit.width } } }
        : { ok: false, reason: "valueOutOfRange", values: { min: 0, max: limits.borderWidth } };
    case "cornerRadius":
      return whole(edit.cornerRadius, limits.cornerRadius)
        ? { ok: true, value: { ...theme, cornerRadius: edit.cornerRadius } }
        : { ok: false, reason: "valueOutOfRange", values: { min: 0, max: limits.cornerRadius } };
    case "applyToMedia":
      return { ok: true, value: { ...theme, applyToMedia: edit.applyToMedia } };
  }
}

// A system font's shown name: the one in the interface's language, else the first, else "unknown".
export function fontShownName(font: { localizedNames: [string, string][] }, language: string): string {
  return font.localizedNames.find(([lang]) => lang === language)?.[1] ?? font.localizedNames[0]?.[1] ?? "unknown";
}

// A screen capture choice is identified by its type and identifier joined by "-".
export const captureChoiceId = (source: { type: string; id: string }) => `${source.type}-${source.id}`;
