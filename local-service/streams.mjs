// The stand-in's streams ("casts") and their feeds: creating and editing
// them, going live and ending, and the feedback after a stream. A custom
// RTMP destination's feed sends to the server and key the user gave, so a
// local RTMP server can receive what the program streams.

const kTitleMax = 100;
const kDescriptionMax = { youtube: 1000, facebook: 5000, linkedin: 1000 };
const kFeedFields = [
  "title",
  "description",
  "privacy",
  "categoryName",
  "scheduledStartTime",
  "thumbnail90",
  "thumbnail720",
];

export function streamRoutes({
  state,
  team,
  publish,
  id,
  now,
  HttpError,
  signedInUser,
  ownTeam,
  knownThumbnail,
  kept = [],
}) {
  // Server address and key of each custom RTMP destination; never sent back,
  // only kept with the service's data.
  const ingestion = new Map(
    kept
      .filter((entry) => typeof entry.address === "string" && typeof entry.key === "string")
      .map((entry) => [entry.id, { address: entry.address, key: entry.key }]),
  );
  const feedback = [];
  const teamKey = () => `team:${team.id}`;

  const ownCast = (castId) => {
    const cast = state.casts.find((c) => c.id === castId);
    if (!cast) throw new HttpError(404, "Stream not found", "platformObjectNotFound");
    return cast;
  };
  const ownFeed = (feedId) => {
    for (const cast of state.casts) {
      const feed = cast.feeds.find((f) => f.id === feedId);
      if (feed) return { cast, feed };
    }
    throw new HttpError(404, "Feed not found", "platformObjectNotFound");
  };
  const time = (value, name) => {
    if (value === null || value === undefined) return null;
    if (!Number.isInteger(value) || value < 0) throw new HttpError(400, `Invalid ${name}`, "invalidScheduledStartTime");
    return value;
  };
  const touch = (record) => void (record.updatedAt = now());

  function feedFields(body, platform, partial) {
    const fields = {};
    for (const key of kFeedFields) if (key in body) fields[key] = body[key];
    if (!partial || "title" in fields) {
      if (typeof fields.title !== "string" || fields.title.trim().length === 0 || [...fields.title].length > kTitleMax)
        throw new HttpError(400, "Invalid title", "invalidTitle");
    }
    if ("description" in fields && fields.description !== null) {
      const max = kDescriptionMax[platform] ?? 1000;
      if (typeof fields.description !== "string" || [...fields.description].length > max)
        throw new HttpError(400, "Invalid description", "invalidDescription");
    }
    // A feed shows only thumbnails uploaded here (or none).
    for (const key of ["thumbnail90", "thumbnail720"])
      if (key in fields && fields[key] !== null && !knownThumbnail?.(fields[key]))
        throw new HttpError(400, `Invalid ${key}`);
    if ("scheduledStartTime" in fields)
      fields.scheduledStartTime = time(fields.scheduledStartTime, "scheduledStartTime");
    return fields;
  }

  function streamUrl(feed) {
    const target = ingestion.get(feed.destinationId);
    return target ? `${target.address.replace(/\/+$/, "")}/${target.key}` : null;
  }

  function setFeedStatus(cast, feed, status) {
    feed.status = status;
    feed.streamUrl = status === "live" ? streamUrl(feed) : feed.streamUrl;
    touch(feed);
    publish(teamKey(), "feedUpdated", feed);
  }

  const routes = [
    [
      "POST",
      /^\/api\/casts$/,
      (r, _m, body) => {
        signedInUser(r);
        ownTeam(body.teamId);
        const cast = {
          id: id(),
          teamId: team.id,
          status: "created",
          feeds: [],
          recordAtStart: body.recordAtStart === true,
          scheduledStartTime: time(body.scheduledStartTime, "scheduledStartTime"),
          actualStartTime: null,
          endTime: null,
          createdAt: now(),
          updatedAt: now(),
        };
        state.casts.push(cast);
        publish(teamKey(), "castCreated", cast);
        return cast;
      },
    ],
    [
      "POST",
      /^\/api\/casts\/([^/]+)$/,
      (r, m, body) => {
        signedInUser(r);
        const cast = ownCast(m[1]);
        if (typeof body.recordAtStart === "boolean") cast.recordAtStart = body.recordAtStart;
        if ("scheduledStartTime" in body) cast.scheduledStartTime = time(body.scheduledStartTime, "scheduledStartTime");
        touch(cast);
        publish(teamKey(), "castUpdated", cast);
        return cast;
      },
    ],
    [
      "POST",
      /^\/api\/casts\/([^/]+)\/status$/,
      (r, m, body) => {
        signedInUser(r);
        const cast = ownCast(m[1]);
        if (body.nextStatus !== "live" && body.nextStatus !== "ended") throw new HttpError(400, "Invalid nextStatus");
        if (body.nextStatus === "live" && cast.status === "ended")
          throw new HttpError(400, "The stream has ended", "platformStreamCancelled");
        for (const feed of cast.feeds) if (feed.status !== "ended") setFeedStatus(cast, feed, body.nextStatus);
        cast.status = body.nextStatus;
        if (body.nextStatus === "live") cast.actualStartTime ??= Date.now();
        else cast.endTime = Date.now();
        touch(cast);
        publish(teamKey(), "castUpdated", cast);
        return { success: true, cast, feeds: cast.feeds, feedErrors: [] };
      },
    ],
    [
      "POST",
      /^\/api\/feeds$/,
      (r, _m, body) => {
        signedInUser(r);
        const cast = ownCast(body.castId);
        const destination = state.destinations.find((d) => d.id === body.destinationId);
        if (!destination) throw new HttpError(404, "Destination not found", "platformObjectNotFound");
        if (cast.feeds.some((f) => f.destinationId === destination.id))
          throw new HttpError(400, "The stream already goes to this destination");
        const feed = {
          id: id(),
          castId: cast.id,
          destinationId: destination.id,
          platform: destination.platform,
          status: "created",
          streamUrl: null,
          viewLink: null,
          ...feedFields(body, destination.platform, false),
          createdAt: now(),
          updatedAt: now(),
        };
        cast.feeds.push(feed);
        touch(cast);
        publish(teamKey(), "feedCreated", feed);
        return { cast, feed, team };
      },
    ],
    [
      "POST",
      /^\/api\/feeds\/([^/]+)$/,
      (r, m, body) => {
        signedInUser(r);
        const { feed } = ownFeed(m[1]);
        Object.assign(feed, feedFields(body, feed.platform, true));
        touch(feed);
        publish(teamKey(), "feedUpdated", feed);
        return feed;
      },
    ],
    [
      "DELETE",
      /^\/api\/feeds\/([^/]+)$/,
      (r, m) => {
        signedInUser(r);
        const { cast, feed } = ownFeed(m[1]);
        cast.feeds = cast.feeds.filter((f) => f.id !== feed.id);
        touch(cast);
        publish(teamKey(), "feedDeleted", { id: feed.id, castId: cast.id });
        return [204];
      },
    ],
    [
      "POST",
      /^\/api\/feeds\/([^/]+)\/status$/,
      (r, m, body) => {
        signedInUser(r);
        const { cast, feed } = ownFeed(m[1]);
        if (body.nextStatus !== "live" || cast.status !== "live")
          throw new HttpError(400, "Only a feed of a live stream goes live", "platformOutsideGoLiveWindow");
        setFeedStatus(cast, feed, "live");
        return feed;
      },
    ],
    [
      "POST",
      /^\/api\/cast_feedback$/,
      (r, _m, body) => {
        signedInUser(r);
        ownCast(body.castId);
        if (
          typeof body.feedbackText !== "string" ||
          body.feedbackText.length > 5000 ||
          typeof body.isPositive !== "boolean"
        )
          throw new HttpError(400, "Invalid feedback");
        feedback.push({
          castId: body.castId,
          isPositive: body.isPositive,
          feedbackText: body.feedbackText,
          durationMs: Number(body.durationMs) || 0,
          wasRecorded: body.wasRecorded === true,
        });
        return [204];
      },
    ],
  ];

  return {
    routes,
    remember: (destination, body) =>
      ingestion.set(destination.id, { address: String(body.ingestionAddress), key: String(body.streamKey) }),
    // What is kept across a restart: the destinations that still exist.
    kept: () =>
      [...ingestion]
        .filter(([destinationId]) => state.destinations.some((d) => d.id === destinationId))
        .map(([destinationId, target]) => ({ id: destinationId, ...target })),
    feedback: () => feedback,
  };
}
