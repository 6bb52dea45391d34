// The part of a picture that is kept when the user crops it to a fixed
// shape (square avatars, 16:9 stream thumbnails): the largest area of that
// shape that fits, made smaller by the zoom and moved by the position.

export interface CropChoice {
  // 1 keeps the largest area of the shape; 4 a quarter of its width.
  zoom: number;
  // Where the area lies between the picture's left (0) and right (1) edges,
  // and between its top (0) and bottom (1).
  x: number;
  y: number;
}
export const kMinZoom = 1;
export const kMaxZoom = 4;
export const kCentred: CropChoice = { zoom: 1, x: 0.5, y: 0.5 };

const clamp = (value: number, min: number, max: number) =>
  Number.isFinite(value) ? Math.min(max, Math.max(min, value)) : min;

// The kept area in the picture's pixels; `aspect` is width over height.
export function cropArea(width: number, height: number, aspect: number, choice: CropChoice) {
  const zoom = clamp(choice.zoom, kMinZoom, kMaxZoom);
  const wide = width / height > aspect;
  const fullWidth = wide ? height * aspect : width;
  const fullHeight = wide ? height : width / aspect;
  const sw = Math.max(0, Math.floor(fullWidth / zoom));
  const sh = Math.max(0, Math.floor(fullHeight / zoom));
  return {
    sx: Math.floor((width - sw) * clamp(choice.x, 0, 1)),
    sy: Math.floor((height - sh) * clamp(choice.y, 0, 1)),
    sw,
    sh,
  };
}

// The kept area drawn at `outWidth` x `outHeight` and encoded as JPEG.
export async function croppedPicture(
  picture: Blob,
  choice: CropChoice,
  outWidth: number,
  outHeight: number,
): Promise<Blob> {
  const bitmap = await createImageBitmap(picture);
  try {
    const { sx, sy, sw, sh } = cropArea(bitmap.width, bitmap.height, outWidth / outHeight, choice);
    if (sw === 0 || sh === 0) throw new Error("The picture is empty");
    const canvas = document.createElement("canvas");
    canvas.width = outWidth;
    canvas.height = outHeight;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("No 2D canvas");
    context.drawImage(bitmap, sx, sy, sw, sh, 0, 0, outWidth, outHeight);
    return await new Promise((resolve, reject) =>
      canvas.toBlob(
        (blob) => (blob ? resolve(blob) : reject(new Error("The picture could not be encoded"))),
        "image/jpeg",
        0.9,
      ),
    );
  } finally {
    bitmap.close();
  }
}
