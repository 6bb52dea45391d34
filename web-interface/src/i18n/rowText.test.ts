import { describe, expect, it } from "vitest";
import { createI18n } from ".";
import { rowText } from "./rowText";

describe("a text repeated per row", () => {
  // Each language's own word order, and values that look like the
  // translator's own syntax, read exactly as a full translation reads them.
  it.each([
    ["en", "renameScene", "Main"],
    ["fr", "moveSceneUp", "Scène 2"],
    ["es", "removeScene", "{{name}} $t(common:close) $1 $&"],
    ["pt", "moveSceneDown", ""],
  ])("in %s, %s of %j reads as the full translation", async (language, key, value) => {
    const i18n = await createI18n(language as "en", false);
    const t = i18n.getFixedT(null, "studio");
    expect(rowText(t, key, "name")(value)).toBe(t(key, { name: value }));
  });

  it("puts the value in every place the text names it", async () => {
    const i18n = await createI18n("en", false);
    i18n.addResource("en", "studio", "twice", "{{name}} and {{name}} again");
    expect(rowText(i18n.getFixedT(null, "studio"), "twice", "name")("A")).toBe("A and A again");
  });
});
