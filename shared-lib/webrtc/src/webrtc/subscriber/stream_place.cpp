/*
 * Finds the m-line of a session description that announces a given ssrc, and works out which ssrc
 * a pad carries. The number from pad_ssrc() is meant to be passed to place_stream(), which answers
 * with the mid and the media kind. Text that cannot be parsed counts as absent, not as an error.
 */
#include "webrtc/subscriber/stream_place.hpp"

#include <cstdio>
#include <string_view>

namespace shared_lib::webrtc::subscriber {

namespace {

std::optional<std::uint32_t> leading_ssrc(std::string_view value) {
    // Without a space, find() gives npos and the whole value is taken, so "1234 cname:x" and
    // "1234" both yield 1234.
    const auto digits = value.substr(0, value.find(' '));
    // Ten digits are the length of 4294967295, the largest ssrc, and cannot overflow the 64-bit
    // sum. 4294967296 passes this test and is refused by the range check after the loop.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t parsed = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        parsed = parsed * 10 + std::uint64_t(c - '0');
    }
    if (parsed > UINT32_MAX) return std::nullopt;
    return std::uint32_t(parsed);
}

media_stream::MediaStreamKind kind_of_media(const char* media) {
    const std::string_view name = media ? media : "";
    if (name == "audio") return media_stream::MediaStreamKind::Audio;
    if (name == "video") return media_stream::MediaStreamKind::Video;
    return media_stream::MediaStreamKind::None;
}

}  // namespace

Placement place_stream(const GstSDPMessage& sdp, std::uint32_t ssrc) {
    Placement placement;
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (std::string_view(attribute->key ? attribute->key : "") != "ssrc" || !attribute->value) continue;
            const auto announced = leading_ssrc(attribute->value);
            if (!announced) continue;
            // Set before the comparison, so that a caller can tell a description that names only
            // other streams from one that names none.
            placement.announces_ssrcs = true;
            // The same ssrc may appear in several attributes; the first match on an m-line with a
            // mid is kept.
            if (*announced != ssrc || placement.place) continue;
            const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
            // An m-line without a mid names no track.
            if (mid) placement.place = StreamPlace{mid, kind_of_media(gst_sdp_media_get_media(media))};
        }
    }
    return placement;
}

std::optional<std::uint32_t> pad_ssrc(GstPad* pad) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        guint ssrc = 0;
        const bool found =
            gst_caps_get_size(caps) > 0 && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
        gst_caps_unref(caps);
        if (found) return ssrc;
    }
    if (!GST_IS_GHOST_PAD(pad)) return std::nullopt;
    GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    if (!target) return std::nullopt;
    gchar* name = gst_pad_get_name(target);
    // gst_pad_get_name() returned a copy, so the name outlives the target's reference and has to
    // be freed separately.
    gst_object_unref(target);
    guint session = 0, ssrc = 0, pt = 0;
    // "recv_rtp_src_0_1234_96" gives the ssrc 1234; a name that does not yield all three numbers
    // gives none.
    const bool parsed = name && std::sscanf(name, "recv_rtp_src_%u_%u_%u", &session, &ssrc, &pt) == 3;
    g_free(name);
    return parsed ? std::optional<std::uint32_t>(ssrc) : std::nullopt;
}

}  // namespace shared_lib::webrtc::subscriber
