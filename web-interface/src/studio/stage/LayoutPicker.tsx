// The layout picker of a dynamic scene: the enabled layouts as buttons, as
// many as fit, the rest in a menu that ends with the settings' layout part.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { openModal } from "../../components/DialogFrame";
import { createSelector } from "@reduxjs/toolkit";
import type { RootState } from "../../store";
import type { LayoutSetting } from "../../store/layouts";
import {
  sameJsonResult,
  selectActiveSceneChildren,
  selectActiveSceneDynamic,
  selectGraph,
} from "../../store/studioView";
import { useDismiss } from "./dismiss";
import { layoutsAmong } from "./stageNodes";

const kButtonPx = 50;
const kGapPx = 4;
// Kept free beside the buttons for the menu's own button.
const kReservedPx = 68;

export const shownLayoutCount = (widthPx: number) =>
  Math.max(1, Math.floor((widthPx - kReservedPx + kGapPx) / (kButtonPx + kGapPx)));

const selectLayouts = createSelector(
  [(s: RootState) => s.studio.state?.settings.layouts],
  (layouts) => (layouts ?? []) as LayoutSetting[],
  sameJsonResult,
);

// The name of the layout source placed in the active scene.
const selectCurrentLayoutName = createSelector(
  [selectActiveSceneChildren, (s: RootState) => selectGraph(s)?.sources],
  (children, sources) => layoutsAmong(children, sources)[0]?.name,
);

export function LayoutPicker() {
  const { t } = useTranslation(["studio", "studioShared"]);
  const runtime = useRuntime();
  const dynamic = useAppSelector(selectActiveSceneDynamic) === true;
  const layouts = useAppSelector(selectLayouts);
  const current = useAppSelector(selectCurrentLayoutName);
  const bar = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [menuOpen, setMenuOpen] = useState(false);
  useDismiss(
    menuOpen,
    useCallback(() => setMenuOpen(false), []),
    ".layout-more",
  );
  useEffect(() => {
    const element = bar.current;
    if (!element) return;
    const observer = new ResizeObserver(() => setWidth(element.getBoundingClientRect().width));
    observer.observe(element);
    return () => observer.disconnect();
  }, [dynamic]);
  // The bar keeps its height in other scenes: the canvas below never moves
  // without changing size, which is when its place is reported.
  if (!dynamic) return <div className="layout-picker" aria-hidden="true" />;
  const count = shownLayoutCount(width);
  const choose = (layoutName: string) => {
    setMenuOpen(false);
    void runtime.invoker.invoke("set_layout", { layoutName }).catch(() => undefined);
  };
  const button = (layout: LayoutSetting, role?: string) => (
    <button
      key={layout.name}
      role={role}
      className={`layout-choice${layout.name === current ? " current" : ""}`}
      aria-pressed={role ? undefined : layout.name === current}
      onClick={() => choose(layout.name)}
    >
      {layout.name}
    </button>
  );
  return (
    <div className="layout-picker" ref={bar} data-testid="layout-picker">
      {layouts.slice(0, count).map((layout) => button(layout))}
      <div className="layout-more">
        <button aria-label={t("moreLayouts")} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
          ⋯
        </button>
        {menuOpen && (
          <div className="stage-menu" role="menu">
            {layouts.slice(count).map((layout) => button(layout, "menuitem"))}
            <button
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                void openModal(runtime, { kind: "settings", section: "layouts" });
              }}
            >
              {t("studioShared:settings")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
