// The stand-in's stream thumbnails: the interface uploads the picture the
// user cropped for a feed and gets back the addresses of its two sizes,
// which the feed then carries. The stand-in keeps the picture as it came (a
// 16:9 picture the interface already scaled) and serves it at both sizes'
// addresses; the pictures live in memory and their addresses are public, as
// an <img> cannot send a token.
//
//   POST /api/feed-thumbnails   multipart: image (JPEG or WebP) -> {thumbnail90, thumbnail720}
//   GET  /feed-thumbnails/<id>/<90|720>                          -> the picture

export const kMaxThumbnailBytes = 2 << 20;
// The oldest go first beyond this many.
export const kMaxThumbnails = 64;

export function thumbnailRoutes({ id, HttpError, signedInUser, readForm, imageType, publicAddress }) {
  const pictures = new Map(); // id -> { mime, bytes }
  const addressOf = (pictureId, size) => publicAddress(`/feed-thumbnails/${pictureId}/${size}`);

  // Whether an address is one this stand-in answered for a thumbnail it keeps.
  const known = (address) =>
    [...pictures.keys()].some((pictureId) => [90, 720].some((size) => addressOf(pictureId, size) === address));

  const routes = [
    [
      "POST",
      /^\/api\/feed-thumbnails$/,
      async (r) => {
        signedInUser(r);
        const form = await readForm(r, kMaxThumbnailBytes);
        const image = form.get("image");
        if (!image || typeof image === "string") throw new HttpError(400, "Invalid image");
        const bytes = Buffer.from(await image.arrayBuffer());
        const mime = imageType(bytes);
        if (mime !== "image/jpeg" && mime !== "image/webp")
          throw new HttpError(400, "The thumbnail is not a JPEG or WebP picture");
        if (pictures.size >= kMaxThumbnails) pictures.delete(pictures.keys().next().value);
        const pictureId = id();
        pictures.set(pictureId, { mime, bytes });
        return { thumbnail90: addressOf(pictureId, 90), thumbnail720: addressOf(pictureId, 720) };
      },
    ],
    [
      "GET",
      /^\/feed-thumbnails\/([^/]+)\/(?:90|720)$/,
      (_r, m) => {
        const image = pictures.get(m[1]);
        if (!image) throw new HttpError(404, "Thumbnail not found");
        return { image };
      },
    ],
  ];
  return { routes, known };
}
