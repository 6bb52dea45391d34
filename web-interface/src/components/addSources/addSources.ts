// The add-source menu's text, shape, image and media-file entries: their
// arguments, the pickers' choices, and the notice each failure shows.
import { appErrorOf } from "../../ipc/appError";

const white = [255, 255, 255, 1] as const;

export const kNewTextFontSize = 100;
export const textSourceArgs = (sample: string) => ({
  args: { text: sample, fontSize: kNewTextFontSize, fontColor: [...white] },
});

export type ShapeType = "rectangle" | "circle";
export const shapeSourceArgs = (shapeType: ShapeType) => ({
  args: { shapeType, color: [...white], width: 100, height: 100, cornerRadius: 0 },
});

export const imageExtensions = ["png", "jpeg", "jpg"] as const;
export const kMaxImagesAtOnce = 10;

// The picker's answer (nothing, one path or several) as the paths to add:
// images only, at most ten.
export function chosenImages(answer: unknown): string[] {
  const paths =
    typeof answer === "string"
      ? [answer]
      : Array.isArray(answer)
        ? answer.filter((p): p is string => typeof p === "string")
        : [];
  return paths
    .filter((p) => imageExtensions.some((ext) => p.toLowerCase().endsWith(`.${ext}`)))
    .slice(0, kMaxImagesAtOnce);
}

// Adds images one after another, each waiting for the one before; a failure
// is reported and the next one is still tried.
export async function addInTurn(
  paths: string[],
  add: (path: string) => Promise<unknown>,
  failed: (path: string, error: unknown) => void,
) {
  for (const path of paths) {
    try {
      await add(path);
    } catch (error) {
      failed(path, error);
    }
  }
}

const errorCodeOf = (error: unknown) => appErrorOf(error)?.errorCode;

// The notice of a failed image: the core's error code says which.
export function imageFailureKey(error: unknown): "imageNotFound" | "invalidImageType" | "failedAddImage" {
  const code = errorCodeOf(error);
  if (code === "NotFound") return "imageNotFound";
  if (code === "InvalidType") return "invalidImageType";
  return "failedAddImage";
}

// Media files: one at a time, from a picker for audio or for video. Whether
// the file really holds media only the core can tell, when it probes it.
export type MediaKind = "audio" | "video";
export const mediaExtensions: Record<MediaKind, readonly string[]> = {
  audio: ["mp3", "wav", "aac"],
  video: ["mov", "mp4", "gif", "webm", "mkv", "flac", "wmv", "avi", "flv", "m4a", "ogg", "3gp", "m4v", "ts"],
};

// The picker's answer as the one path to add, or null when nothing was picked.
export const chosenMediaFile = (answer: unknown): string | null =>
  typeof answer === "string" && answer !== "" ? answer : null;

export const fileSourceArgs = (filePath: string) => ({ filePath, isRemote: false });

export const fileFailureKey = (error: unknown): "fileNotFound" | "failedAddFile" =>
  errorCodeOf(error) === "NotFound" ? "fileNotFound" : "failedAddFile";

export interface MediaFileSteps {
  pick: (options: object) => Promise<unknown>;
  add: (args: ReturnType<typeof fileSourceArgs>) => Promise<unknown>;
  failed: (key: ReturnType<typeof fileFailureKey>) => void;
}

// Picks one file of the kind and adds it; a cancelled picker adds nothing.
export async function addMediaFile(kind: MediaKind, filterName: string, steps: MediaFileSteps) {
  let answer: unknown;
  try {
    answer = await steps.pick({
      options: { multiple: false, filters: [{ name: filterName, extensions: [...mediaExtensions[kind]] }] },
    });
  } catch (error) {
    return console.error("Choose a media file", error);
  }
  const path = chosenMediaFile(answer);
  if (path === null) return;
  try {
    await steps.add(fileSourceArgs(path));
  } catch (error) {
    steps.failed(fileFailureKey(error));
  }
}
