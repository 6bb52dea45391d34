// The checks of the browser-source dialog, made before anything is sent: the
// core takes whole pixel counts, refuses a zero side (nodes are scaled by the
// page's size), and draws no texture wider or higher than 8192 pixels.

export const kMaxBrowserSide = 8192;
export const kDefaultBrowserSize = { width: 1920, height: 1080 } as const;

export type SideFault = "required" | "notWhole" | "outOfRange";
export type SideCheck = { value: number } | { fault: SideFault };

export function checkBrowserSide(text: string): SideCheck {
  const typed = text.trim();
  if (typed === "") return { fault: "required" };
  // Only digits (with a sign) make a whole number: "1e3", "12.5", "0x10" and
  // "Infinity" are refused, not read the way Number() would read them.
  if (!/^[-+]?\d+$/.test(typed)) return { fault: "notWhole" };
  const value = Number(typed);
  return value >= 1 && value <= kMaxBrowserSide ? { value } : { fault: "outOfRange" };
}

export interface BrowserSourceFields {
  url: string;
  width: string;
  height: string;
}
export type BrowserSourceFaults = Partial<Record<keyof BrowserSourceFields, SideFault>>;

// The `add_browser_source` arguments, or the fault of each field.
export function browserSourceRequest(
  fields: BrowserSourceFields,
): { args: { url: string; width: number; height: number } } | { faults: BrowserSourceFaults } {
  const url = fields.url.trim();
  const width = checkBrowserSide(fields.width);
  const height = checkBrowserSide(fields.height);
  const faults: BrowserSourceFaults = {};
  if (url === "") faults.url = "required";
  if ("fault" in width) faults.width = width.fault;
  if ("fault" in height) faults.height = height.fault;
  if ("value" in width && "value" in height && url !== "")
    return { args: { url, width: width.value, height: height.value } };
  return { faults };
}
