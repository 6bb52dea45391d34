// Avatar pictures: the centred square that is kept of a chosen picture, and
// the name it is uploaded under.

export const kAvatarSize = 256;
export const kAvatarTypes = ["image/jpeg", "image/webp", "image/png"] as const;

export function squareCrop(width: number, height: number) {
  const size = Math.min(width, height);
  return { sx: Math.floor((width - size) / 2), sy: Math.floor((height - size) / 2), size };
}

// The file's name without its extension, at most 60 characters; "Avatar" when nothing is left.
export function avatarName(fileName: string) {
  const base = fileName.replace(/\.[^.]*$/, "").trim();
  return [...(base || "Avatar")].slice(0, 60).join("");
}

// Draws the centred square of the picture at avatar size and encodes it as JPEG.
export async function croppedAvatar(file: Blob): Promise<Blob> {
  const bitmap = await createImageBitmap(file);
  try {
    const { sx, sy, size } = squareCrop(bitmap.width, bitmap.height);
    if (size === 0) throw new Error("The picture is empty");
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = kAvatarSize;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("No 2D canvas");
    context.drawImage(bitmap, sx, sy, size, size, 0, 0, kAvatarSize, kAvatarSize);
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
