// The stand-in's image sources: the program uploads a picture the user adds
// to a scene, gets back the address it is kept at, and deletes it there when
// the source goes. Each picture is kept as a file of the service's state
// folder (named by its id) and listed in the service's data, so it is served
// at the same address after a restart; the addresses are public, as the
// program and other participants fetch them without a token.
//
//   POST   /api/image-sources   multipart: teamId, image   -> {url}
//   DELETE /api/image-sources   {url}                      -> 204
//   GET    /image-sources/<id>                             -> the picture

import { keptPictures } from "./pictures.mjs";

// Pictures of a few megapixels stay well below this.
export const kMaxImageBytes = 20 << 20;
// What all kept pictures may take together.
export const kMaxStoredImageBytes = 256 << 20;

export function imageRoutes({
  id,
  HttpError,
  signedInUser,
  ownTeam,
  readForm,
  imageType,
  publicAddress,
  folder,
  kept = [],
}) {
  const images = keptPictures({ folder, imageType, kept, label: "picture" });

  const byUrl = (url) => images.records().find((record) => record.url === url)?.id;

  const routes = [
    [
      "POST",
      /^\/api\/image-sources$/,
      async (r) => {
        signedInUser(r);
        const form = await readForm(r, kMaxImageBytes);
        const teamId = form.get("teamId");
        if (typeof teamId !== "string") throw new HttpError(400, "Invalid teamId");
        ownTeam(teamId);
        const image = form.get("image");
        if (!image || typeof image === "string") throw new HttpError(400, "Invalid image");
        const bytes = Buffer.from(await image.arrayBuffer());
        const mime = imageType(bytes);
        if (!mime) throw new HttpError(400, "The image is not a JPEG, PNG or WebP picture");
        if (images.storedBytes() + bytes.length > kMaxStoredImageBytes)
          throw new HttpError(400, "Too many images; remove some first");
        const imageId = id();
        const url = publicAddress(`/image-sources/${imageId}`);
        images.add({ id: imageId, url }, bytes, mime);
        return { url };
      },
    ],
    [
      "DELETE",
      /^\/api\/image-sources$/,
      (r, _m, body) => {
        signedInUser(r);
        const imageId = typeof body.url === "string" ? byUrl(body.url) : undefined;
        if (imageId === undefined) throw new HttpError(404, "Image not found");
        images.remove(imageId);
        return [204];
      },
    ],
    [
      "GET",
      /^\/image-sources\/([^/]+)$/,
      (_r, m) => {
        const image = images.get(m[1]);
        if (!image) throw new HttpError(404, "Image not found");
        return { image };
      },
    ],
  ];
  return { routes, kept: images.records };
}
