// Avatar pictures: the square the user keeps of a chosen picture, and the
// name it is uploaded under.

export const kAvatarSize = 256;
export const kAvatarTypes = ["image/jpeg", "image/webp", "image/png"] as const;

// The file's name without its extension, at most 60 characters; "Avatar" when nothing is left.
export function avatarName(fileName: string) {
  const base = fileName.replace(/\.[^.]*$/, "").trim();
  return [...(base || "Avatar")].slice(0, 60).join("");
}
