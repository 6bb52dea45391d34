// The sources panel's live previews: each card's preview element tells the
// graphics engine where to draw its node (canvas "sourcesPanel"), once when
// it first has a size and again for all cards whenever the panel scrolls,
// changes size or moves; a card that goes tells the engine to stop drawing it.
import { useEffect, useRef } from "react";
import type { Runtime } from "../../runtimeTypes";
import { boxOf, changesOnly, panelScrolledPayload, watchPlacement, type Box } from "../panels/panelGeometry";

export const kSourcesPanelCanvas = "sourcesPanel";

export interface Preview {
  nodeId: string;
  sourceId: string;
  // False for a node without graphics: nothing to draw.
  hasGraphics: boolean;
  box: Box | null;
}

const key = (p: { nodeId: string; sourceId: string }) => ({
  canvasId: kSourcesPanelCanvas,
  nodeId: p.nodeId,
  sourceId: p.sourceId,
});

// Null when there is nothing to report: no panel box, or no preview left
// once nodes without graphics and previews without a box are left out.
export const panelScrolled = (
  viewport: { width: number; height: number },
  panelBox: Box | null,
  previews: readonly Preview[],
) =>
  panelScrolledPayload(
    kSourcesPanelCanvas,
    viewport,
    panelBox,
    previews.map((p) => ({ nodeId: p.nodeId, sourceId: p.sourceId, box: p.hasGraphics ? p.box : null })),
  );

const viewport = () => ({ width: window.innerWidth, height: window.innerHeight });

// Reports the previews inside `panel` (elements carrying data-preview-node,
// data-preview-source and data-preview-graphics) on "graphics-input".
export function usePreviewGeometry(
  runtime: Runtime,
  panel: React.RefObject<HTMLElement | null>,
  nodeIds: readonly string[],
) {
  const created = useRef(new Map<string, { nodeId: string; sourceId: string }>());
  const emit = (payload: unknown) => void runtime.events.emitTo(runtime.transport.label, "graphics-input", payload);
  useEffect(() => {
    const element = panel.current;
    if (!element) return;
    const previews = () => [...element.querySelectorAll<HTMLElement>("[data-preview-node]")];
    const read = (preview: HTMLElement): Preview => ({
      nodeId: preview.dataset.previewNode ?? "",
      sourceId: preview.dataset.previewSource ?? "",
      hasGraphics: preview.dataset.previewGraphics === "true",
      box: boxOf(preview.getBoundingClientRect()),
    });
    const changed = changesOnly(emit);
    const reportAll = () => {
      const payload = panelScrolled(viewport(), boxOf(element.getBoundingClientRect()), previews().map(read));
      if (payload) changed(payload);
    };
    // Each preview is announced once, when it first has a size.
    const sized = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const preview = read(entry.target as HTMLElement);
        if (!preview.box || !preview.hasGraphics || created.current.has(preview.nodeId)) continue;
        created.current.set(preview.nodeId, preview);
        emit({ type: "elementCreated", key: key(preview), coords: { viewport: viewport(), canvasBox: preview.box } });
      }
      reportAll();
    });
    previews().forEach((preview) => sized.observe(preview));
    // The panel moves when what lies above it grows (a scene added above
    // the sources) without changing size itself.
    const stop = watchPlacement(element, reportAll);
    return () => {
      sized.disconnect();
      stop();
    };
    // The observed previews follow the listed nodes (compared by their ids, not the array).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [runtime, panel, nodeIds.join("\n")]);
  // A card that goes away is no longer drawn.
  useEffect(() => {
    const shown = new Set(nodeIds);
    for (const [nodeId, preview] of created.current) {
      if (shown.has(nodeId)) continue;
      created.current.delete(nodeId);
      emit({ type: "elementDestroyed", key: key(preview) });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [nodeIds.join("\n")]);
  useEffect(
    () => () => {
      for (const preview of created.current.values()) emit({ type: "elementDestroyed", key: key(preview) });
      created.current.clear();
    },
    // Once, when the panel goes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
}
