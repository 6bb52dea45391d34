// The add-source menu's text, shape and image entries: their arguments, the
// picker's choice of images, and the notice each failure shows.

const white = [255, 255, 255, 1] as const;

export const kNewTextFontSize = 100;
export const textSourceArgs = (sample: string) => ({ args: { text: sample, fontSize: kNewTextFontSize, fontColor: [...white] } });

export type ShapeType = "rectangle" | "circle";
export const shapeSourceArgs = (shapeType: ShapeType) => ({ args: { shapeType, color: [...white], width: 100, height: 100, cornerRadius: 0 } });

export const imageExtensions = ["png", "jpeg", "jpg"] as const;
export const kMaxImagesAtOnce = 10;

// The picker's answer (nothing, one path or several) as the paths to add:
// images only, at most ten.
export function chosenImages(answer: unknown): string[] {
  const paths = typeof answer === "string" ? [answer] : Array.isArray(answer) ? answer.filter((p): p is string => typeof p === "string") : [];
  return paths.filter((p) => imageExtensions.some((ext) => p.toLowerCase().endsWith(`.${ext}`))).slice(0, kMaxImagesAtOnce);
}

// Adds images one after another, each waiting for the one before; a failure
// is reported and the next one is still tried.
export async function addInTurn(paths: string[], add: (path: string) => Promise<unknown>, failed: (path: string, error: unknown) => void) {
  for (const path of paths) {
    try {
      await add(path);
    } catch (error) {
      failed(path, error);
    }
  }
}

// The notice of a failed image: the core's error code says which.
export function imageFailureKey(error: unknown): "imageNotFound" | "invalidImageType" | "failedAddImage" {
  const code = typeof error === "object" && error !== null ? (error as { errorCode?: unknown }).errorCode : undefined;
  if (code === "NotFound") return "imageNotFound";
  if (code === "InvalidType") return "invalidImageType";
  return "failedAddImage";
}
