// The studio's theme: primary colour, name tags, font, camera frame (borders
// and rounded corners) and whether it applies to media. Each change sends the
// whole theme.
import { useAppSelector } from "../../context";
import { CommitField, Switch, usePanelCommands, useSystemFonts } from "../../components/controls";
import { colorToHex, hexToRgb } from "./inspectorEdits";
import { fontShownName, themeCornerRadii, themeEdited, themeOf, type ThemeEdit } from "./sidePanelArgs";
import type { Rgb } from "../../model/studioModel";
import { checkNumber, limits } from "../../components/values";

export function ThemesPanel() {
  const { runtime, send, sendChecked, t } = usePanelCommands();
  const settings = useAppSelector((s) => s.studio.state?.settings);
  const fonts = useSystemFonts();
  if (!settings) return null;
  const theme = themeOf(settings.theme);
  const edit = (change: ThemeEdit) => {
    const checked = themeEdited(theme, change);
    return sendChecked("set_theme", checked.ok ? { ok: true, value: { theme: checked.value } } : checked);
  };
  const color = (hex: string, make: (c: Rgb) => ThemeEdit) => {
    const parsed = hexToRgb(hex);
    if (parsed) void edit(make(parsed));
  };
  const radiusChoice = (Object.entries(themeCornerRadii).find(([, v]) => v === theme.cornerRadius)?.[0] ??
    "custom") as string;
  return (
    <section className="panel themes-panel" data-testid="themes-panel" aria-label={t("themes")}>
      <h2>{t("themes")}</h2>
      <h3>{t("themeColors")}</h3>
      <label>
        {t("primaryColor")}
        <input
          type="color"
          value={colorToHex(theme.primaryColor)}
          onChange={(e) => color(e.target.value, (c) => ({ kind: "primaryColor", color: c }))}
        />
      </label>
      <Switch
        label={t("showNameTags")}
        checked={settings.displayNames}
        onChange={(on) => send("set_display_names", { displayNames: on })}
      />
      <Switch
        label={t("showSecondaryNameTags")}
        checked={settings.displayNameHeadlines}
        onChange={(on) => send("set_display_name_headlines", { displayNameHeadlines: on })}
      />
      <label>
        {t("font")}
        <select value={theme.fontName} onChange={(e) => edit({ kind: "fontName", fontName: e.target.value })}>
          {!fonts.some((f) => f.id === theme.fontName) && <option value={theme.fontName}>{theme.fontName}</option>}
          {fonts.map((font) => (
            <option key={font.id} value={font.id}>
              {fontShownName(font, runtime.i18n.language)}
            </option>
          ))}
        </select>
      </label>
      <h3>{t("cameraFrame")}</h3>
      <Switch
        label={t("showBordersQuestion")}
        checked={theme.border.enabled}
        onChange={(enabled) => edit({ kind: "borderEnabled", enabled })}
      />
      <label>
        {t("borderColor")}
        <input
          type="color"
          value={colorToHex(theme.border.color)}
          onChange={(e) => color(e.target.value, (c) => ({ kind: "borderColor", color: c }))}
        />
      </label>
      <CommitField
        label={t("borderThickness")}
        name="borderThickness"
        type="number"
        min={0}
        max={limits.borderWidth}
        value={theme.border.width}
        onCommit={(typed) => {
          const checked = checkNumber(typed, { min: 0, max: limits.borderWidth, integer: true });
          return checked.ok ? edit({ kind: "borderWidth", width: checked.value }) : sendChecked("set_theme", checked);
        }}
      />
      <label>
        {t("roundedCorners")}
        <select
          name="themeCornerRadius"
          value={radiusChoice}
          onChange={(e) =>
            edit({
              kind: "cornerRadius",
              cornerRadius: themeCornerRadii[e.target.value as keyof typeof themeCornerRadii] ?? 0,
            })
          }
        >
          {radiusChoice === "custom" && <option value="custom">{theme.cornerRadius}</option>}
          {Object.keys(themeCornerRadii).map((name) => (
            <option key={name} value={name}>
              {t(`corners_${name}`)}
            </option>
          ))}
        </select>
      </label>
      <Switch
        label={t("applyToMedia")}
        checked={theme.applyToMedia}
        onChange={(applyToMedia) => edit({ kind: "applyToMedia", applyToMedia })}
      />
    </section>
  );
}
