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

// Calls `moved` whenever the element may have changed its size or its place
// in the window: it, an ancestor, or anything before it in the page's flow
// (the earlier siblings of it and of each ancestor) changed size or was
// added or removed; it, something in it or an ancestor scrolled; or the
// window changed size. A panel above that grows moves it without resizing
// it. Returns the function that stops it.
export function watchPlacement(element: HTMLElement, moved: () => void): () => void {
  const sized = new ResizeObserver(() => moved());
  const children = new MutationObserver(() => (observeFlow(), moved()));
  const observeFlow = () => {
    for (let at: Element | null = element; at && at !== document.documentElement; at = at.parentElement) {
      sized.observe(at);
      for (let before = at.previousElementSibling; before; before = before.previousElementSibling)
        sized.observe(before);
      if (at.parentElement) children.observe(at.parentElement, { childList: true });
    }
  };
  observeFlow();
  const scrolled = (event: Event) => {
    const target = event.target;
    if (target === document || (target instanceof Node && (target.contains(element) || element.contains(target))))
      moved();
  };
  document.addEventListener("scroll", scrolled, { capture: true, passive: true });
  window.addEventListener("resize", moved);
  return () => {
    sized.disconnect();
    children.disconnect();
    document.removeEventListener("scroll", scrolled, { capture: true });
    window.removeEventListener("resize", moved);
  };
}

// Hands on each report that differs from the last one handed on.
export function changesOnly<T>(report: (value: T) => void): (value: T) => void {
  let last: string | null = null;
  return (value) => {
    const text = JSON.stringify(value);
    if (text === last) return;
    last = text;
    report(value);
  };
}

// Reports an element's box in the window each time it changes size or place
// (never while it has no size); returns the function that stops it.
export function watchElementBox(element: HTMLElement, report: (coords: ElementCoords) => void): () => void {
  const changed = changesOnly(report);
  return watchPlacement(element, () => {
    const box = boxOf(element.getBoundingClientRect());
    if (box) changed({ viewport: { width: window.innerWidth, height: window.innerHeight }, canvasBox: box });
  });
}
