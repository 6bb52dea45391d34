// Where a panel's live previews lie in the window, for the graphics engine
// that draws them beneath the page.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
  top: number;
  right: number;
  bottom: number;
  left: number;
}
export interface PreviewElement {
  nodeId: string | null;
  sourceId: string;
  box: Box | null;
}

// An element's box in the window; null while it has no size (nothing to draw).
export const boxOf = ({ x, y, width, height, top, right, bottom, left }: DOMRectReadOnly): Box | null =>
  width > 0 && height > 0 ? { x, y, width, height, top, right, bottom, left } : null;

// The "elementsPanelScrolled" payload of the panel canvas `id`, or null when
// there is nothing to say: no panel box, or no element left once those
// without a node or a box (nothing to draw) are left out.
export function panelScrolledPayload(
  id: string,
  viewport: { width: number; height: number },
  panelBox: Box | null,
  elements: readonly PreviewElement[],
) {
  if (!panelBox) return null;
  const placed = elements.flatMap((e) =>
    e.nodeId && e.box ? [{ key: { canvasId: id, nodeId: e.nodeId, sourceId: e.sourceId }, canvasBox: e.box }] : [],
  );
  if (placed.length === 0) return null;
  return { type: "elementsPanelScrolled", id, viewport, panelBox, elements: placed };
}

// Reads the previews marked with data-node-id and data-source-id inside a panel.
export function elementsPanelScrolled(id: string, panel: HTMLElement, viewport: { width: number; height: number }) {
  const elements = [...panel.querySelectorAll<HTMLElement>("[data-source-id]")].map((element) => ({
    nodeId: element.dataset.nodeId || null,
    sourceId: element.dataset.sourceId ?? "",
    box: boxOf(element.getBoundingClientRect()),
  }));
  return panelScrolledPayload(id, viewport, boxOf(panel.getBoundingClientRect()), elements);
}

export interface ElementCoords {
  viewport: { width: number; height: number };
  canvasBox: Box;
}

// Reports an element's box in the window each time it or the window changes
// size (never while it has no size); returns the function that stops it.
export function watchElementBox(element: HTMLElement, report: (coords: ElementCoords) => void): () => void {
  const send = () => {
    const box = boxOf(element.getBoundingClientRect());
    if (box) report({ viewport: { width: window.innerWidth, height: window.innerHeight }, canvasBox: box });
  };
  const observer = new ResizeObserver(send);
  observer.observe(element);
  window.addEventListener("resize", send);
  return () => {
    observer.disconnect();
    window.removeEventListener("resize", send);
  };
}
