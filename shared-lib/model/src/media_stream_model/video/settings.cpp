/*
 * Derives VideoSettings from a studio source or from a device's list of capabilities, and turns
 * settings into caps for GL textures or H.264 recording. Caps need the frame rate as a 32-bit
 * fraction, so each caps builder passes its double through caps_fraction, which relies on the
 * continued-fraction search in fps_to_fraction. For media-driven textures, fraction_predecessor
 * then supplies the upper end of the accepted range. Rates that cannot be held exactly are logged
 * and rounded, not refused, whereas try_from rejects negative and non-finite ones before settings
 * exist.
 */
#include "shared_lib/media_stream_model/video/settings.hpp"

#include <gst/gst.h>

#include <cmath>
#include <numeric>

#include "media_stream_model/caps_values.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::media_stream::video {

using debug::DebugForm;
using namespace media_types;
using errors::application::create_graph_error;
using errors::application::create_graphics_error;

namespace {

constexpr std::string_view kTarget = "shared_lib::media_stream::video::settings";
// The largest 32-bit signed value, held in 64 bits: a product of two numbers up to this limit
// stays below 2^62 and cannot overflow.
constexpr std::int64_t kMax = 2147483647;
// The largest texture dimension the renderer asks of the GPU.
constexpr gint kMaxTextureWidth = 8192;

// Shortest round-trip decimal, whole values without ".0" and never an exponent.
std::string plain_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string t = debug::shortest_text(v, -400, 400);
    // "30.0" becomes "30", while "29.97" is left as it is.
    if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

void warn_rounding(double requested, const Fraction& result) {
    // The cast makes this a floating-point division; 5/2 is reported as 2.5, not 2.
    logging::warn(kTarget, "The requested framerate {} not fully supported, rounding to {} fps",
                  plain_number(requested), plain_number(static_cast<double>(result.numerator) / result.denominator));
}

// a^-1 mod m for coprime a, m (m > 1).
std::int64_t mod_inverse(std::int64_t a, std::int64_t m) {
    // Extended Euclid. Throughout, t·a ≡ r and new_t·a ≡ new_r (mod m), so when new_r reaches 0, r
    // is 1 and t is the inverse, possibly negative. For a = 3, m = 7, t ends at -2 and 5 is
    // returned: 3·5 = 15 ≡ 1. make_pair computes both new values before tie overwrites the old
    // ones.
    std::int64_t t = 0, new_t = 1, r = m, new_r = a % m;
    while (new_r != 0) {
        std::int64_t q = r / new_r;
        std::tie(t, new_t) = std::make_pair(new_t, t - q * new_t);
        std::tie(r, new_r) = std::make_pair(new_r, r - q * new_r);
    }
    return t < 0 ? t + m : t;
}

// Largest x <= kMax with x ≡ residue (mod m).
std::int64_t largest_in_class(std::int64_t residue, std::int64_t m) { return kMax - ((kMax - residue) % m + m) % m; }

// The frame rate for caps: a negative rate has no meaning there and falls
// back, like an unusable one, to 0/1 (variable rate).
Fraction caps_fraction(double framerate) {
    Fraction f = fps_to_fraction(framerate);
    if (f.numerator >= 0) return f;
    const Fraction fallback{0, 1};
    warn_rounding(framerate, fallback);
    return fallback;
}

}  // namespace

// Expands |f| as a continued fraction; cn/cd is the current convergent and pn/pd the one before.
// For 2.5 the first quotient 2 gives 2/1, the remainder 0.5 inverts to 2, and 2·2+1 over 2·1+0
// gives 5/2. The sign is put back at the end, and the denominator of the result is always
// positive.
Fraction fps_to_fraction(double f) {
    if (!std::isfinite(f)) {
        Fraction zero{0, 1};
        warn_rounding(f, zero);
        return zero;
    }
    const double v = std::fabs(f);
    std::int64_t pn = 0, pd = 1, cn = 1, cd = 0;
    double q = v;
    for (int i = 0; i < 30; ++i) {
        // If this stops the very first round, cd is still 0, which the code after the loop reads
        // as a rate too large for 32 bits.
        if (!(q > -2147483649.0 && q < 2147483648.0)) break;
        const auto a = saturating_truncate<std::int64_t>(q);
        // Dividing before multiplying keeps both new terms within kMax; if either would exceed it,
        // the last convergent that fits stands. A rate below 1 has first quotient 0, hence the a
        // != 0 guard on the divisions.
        if (a != 0 && (cn > kMax / a || cd > kMax / a || a * cn > kMax - pn || a * cd > kMax - pd)) break;
        std::int64_t nn = a * cn + pn;
        std::int64_t nd = a * cd + pd;
        const double r = q - static_cast<double>(a);
        pn = cn;
        pd = cd;
        std::int64_t g = std::gcd(nn, nd);
        if (g == 0) g = 1;
        cn = nn / g;
        cd = nd / g;
        if (std::fabs(static_cast<double>(nn) / static_cast<double>(nd) - v) < 1e-19) break;
        // The next quotient would exceed kMax. This also stops a zero remainder from being
        // inverted.
        if (r < 1.0 / static_cast<double>(kMax)) break;
        q = 1.0 / r;
    }
    Fraction out;
    if (cd == 0) {
        // The magnitude is beyond 32 bits: the largest representable rate.
        out = {static_cast<std::int32_t>(kMax), 1};
    } else if (cn == 0) {
        out = {0, 1};
    } else {
        std::int64_t g = std::gcd(cn, cd);
        out = {static_cast<std::int32_t>(cn / g), static_cast<std::int32_t>(cd / g)};
    }
    if (std::signbit(f)) out.numerator = -out.numerator;
    // Exact comparison, so any rate the fraction does not reproduce as a double is logged.
    if (static_cast<double>(out.numerator) / out.denominator != f) warn_rounding(f, out);
    return out;
}

// Finds the largest fraction a/b below p/q with both parts up to kMax, for a reduced p/q. Such
// neighbours satisfy p·b - a·q = 1, so their gap is 1/(b·q) and the largest fitting terms come
// closest. For 30/1, a must be ≡ 29 (mod 30), giving a = 2147483639 and b = 71582788. Returns
// nullopt for rates that are not positive and where no result above 1/1 exists.
std::optional<Fraction> fraction_predecessor(Fraction f) {
    const std::int64_t p = f.numerator, q = f.denominator;
    if (p <= 0 || q <= 0) return std::nullopt;
    std::int64_t a = 0, b = 0;
    // The search runs on the larger part, since that one meets the limit first; the other follows
    // by an exact division. p == 1 is split off because mod_inverse needs a modulus above 1.
    if (p >= q) {
        // a·q ≡ −1 (mod p)
        std::int64_t residue = p == 1 ? 0 : (p - mod_inverse(q % p, p)) % p;
        a = largest_in_class(residue, p);
        b = (a * q + 1) / p;
    } else {
        // b·p ≡ 1 (mod q)
        std::int64_t residue = mod_inverse(p % q, q);
        b = largest_in_class(residue, q);
        a = (b * p - 1) / q;
    }
    std::int64_t g = std::gcd(a, b);
    if (g > 1) {
        a /= g;
        b /= g;
    }
    // For 1/1, a is kMax and b comes to kMax + 1, which is caught here.
    if (a <= 0 || b <= 0 || a > kMax || b > kMax) return std::nullopt;
    if (a <= b) return std::nullopt;  // not above the range's lower bound 1/1
    return Fraction{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
}

// Static pins size and rate, MediaDriven accepts ranges, and GraphDriven pins the size but
// declares a variable rate (0/1) whatever `framerate` holds. The caller owns the returned caps.
GstCaps* VideoSettings::to_gl_caps(TextureSourceBehaviour behaviour) const {
    GstStructure* st = gst_structure_new_empty("video/x-raw");
    gst_structure_set(st, "format", G_TYPE_STRING, "RGBA", nullptr);
    const Fraction fps = caps_fraction(framerate);
    switch (behaviour) {
        case TextureSourceBehaviour::Static:
            gst_structure_set(st, "width", G_TYPE_INT, caps_int(width), "height", G_TYPE_INT, caps_int(height),
                              "framerate", GST_TYPE_FRACTION, fps.numerator, fps.denominator, nullptr);
            break;
        case TextureSourceBehaviour::MediaDriven: {
            // Any width a texture can have, so 4K (3840 wide) media negotiates.
            gst_structure_set(st, "width", GST_TYPE_INT_RANGE, 1, kMaxTextureWidth, "height", GST_TYPE_INT_RANGE, 1,
                              2147483647, nullptr);
            // At or below 1 frame per second there is no range above 1/1:
            // accept anything up to the requested rate instead.
            if (auto upper = fraction_predecessor(fps)) {
                // Fraction ranges include both ends, so ending at the predecessor leaves the
                // requested rate itself outside.
                gst_structure_set(st, "framerate", GST_TYPE_FRACTION_RANGE, 1, 1, upper->numerator, upper->denominator,
                                  nullptr);
            } else if (fps.numerator > 0) {
                gst_structure_set(st, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, fps.numerator, fps.denominator,
                                  nullptr);
            } else {
                // A rate of 0/1 sets no upper bound, so any rate is accepted.
                gst_structure_set(st, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, 2147483647, 1, nullptr);
            }
            break;
        }
        case TextureSourceBehaviour::GraphDriven:
            gst_structure_set(st, "width", G_TYPE_INT, caps_int(width), "height", G_TYPE_INT, caps_int(height),
                              "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
            break;
    }
    // Takes ownership of `st`, which must not be freed here; the features object below is handed
    // over likewise.
    GstCaps* caps = gst_caps_new_full(st, nullptr);
    gst_caps_set_features(caps, 0, gst_caps_features_new("memory:GLMemory", nullptr));
    return caps;
}

GstCaps* VideoSettings::to_recording_caps() const {
    const Fraction fps = caps_fraction(framerate);
    // "avc" keeps the codec data in the caps rather than in the stream, and "au" means each buffer
    // holds one whole access unit.
    return gst_caps_new_simple("video/x-h264", "framerate", GST_TYPE_FRACTION, fps.numerator, fps.denominator,
                               "profile", G_TYPE_STRING, "main", "stream-format", G_TYPE_STRING, "avc", "width",
                               G_TYPE_INT, caps_int(width), "height", G_TYPE_INT, caps_int(height), "alignment",
                               G_TYPE_STRING, "au", nullptr);
}

AppResult<VideoSettings> VideoSettings::try_from(const studio::source::Source& source) {
    using namespace studio::source;
    // Points into `source`, so it is valid only during this call; the needed values are copied out
    // below.
    const VideoSourceData* video = nullptr;
    std::optional<std::string> stream_id;
    // A browser page sets no stream id; the other kinds pass theirs on.
    if (const auto* page = source.as<BrowserSource>()) {
        video = &page->video;
    } else if (const auto* devices = source.as<DevicesSource>()) {
        if (!devices->video)
            return std::unexpected(create_graph_error(ErrorCode::InvalidType,
                                                      "Failed to get video settings, device source does not have video",
                                                      devices->id));
        video = &*devices->video;
        stream_id = devices->stream_id;
    } else if (const auto* file = source.as<FileSource>()) {
        if (!file->video)
            return std::unexpected(
                create_graph_error(ErrorCode::InvalidType, "File does not have video settings", file->id));
        video = &*file->video;
        stream_id = file->stream_id;
    } else if (const auto* screen = source.as<ScreenSource>()) {
        video = &screen->video;
        stream_id = screen->stream_id;
    } else {
        return std::unexpected(
            create_graphics_error(ErrorCode::Error, "Source has no video settings or has not been implemented yet"));
    }
    // Caps built from such a rate would be meaningless.
    if (!std::isfinite(video->framerate) || video->framerate < 0)
        return std::unexpected(create_graph_error(
            ErrorCode::InvalidType, "Failed to get video settings, invalid framerate " + plain_number(video->framerate),
            source.id()));
    VideoSettings s;
    s.mimetype = VideoMimeType::Raw;
    s.width = video->width;
    s.height = video->height;
    s.framerate = video->framerate;
    s.bitrate = 8000;
    s.format = VideoColorFormat::Bgra;
    s.stream_id = std::move(stream_id);
    return s;
}

// Demands the exact size and at least the requested rate. Among the matches the highest mimetype
// enumerator wins, and on a tie the earliest cap, even if a later one is closer to the rate.
AppResult<VideoSettings> VideoSettings::find_compatible_device_settings(std::span<const VideoDeviceCap> caps,
                                                                        double framerate, std::uint32_t width,
                                                                        std::uint32_t height) {
    const VideoDeviceCap* chosen = nullptr;
    for (const auto& cap : caps) {
        // Checked before the casts, where -1 would turn into 4294967295.
        if (cap.width < 0 || cap.height < 0) continue;
        if (static_cast<std::uint32_t>(cap.width) != width || static_cast<std::uint32_t>(cap.height) != height)
            continue;
        // Written as a negation so that a NaN on either side rejects the cap.
        if (!(cap.framerate.value() >= framerate)) continue;
        if (!chosen || static_cast<int>(cap.mimetype) > static_cast<int>(chosen->mimetype)) chosen = &cap;
    }
    if (!chosen)
        return std::unexpected(create_graphics_error(ErrorCode::Error, "No compatible video device caps found"));
    VideoSettings s;
    s.mimetype = chosen->mimetype;
    s.width = static_cast<std::uint32_t>(chosen->width);
    s.height = static_cast<std::uint32_t>(chosen->height);
    // The device's own rate, not the requested one: asking for 30 may return 60.
    s.framerate = chosen->framerate.value();
    s.bitrate = 8000;
    s.format = VideoColorFormat::Bgra;
    return s;
}

DebugForm VideoSettings::debug_form() const {
    auto f = DebugForm::record("VideoSettings");
    f.field("mimetype", DebugForm::atom(std::string(json_name(mimetype))));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    f.field("framerate", DebugForm::f64(framerate));
    f.field("bitrate", DebugForm::unsigned_integer(bitrate));
    f.field("format", DebugForm::atom(std::string(debug_name(format))));
    f.field("stream_id", debug::optional_str(stream_id));
    return f;
}

DebugForm debug_form(const std::map<std::string, VideoSettings>& settings) {
    auto f = DebugForm::map();
    for (const auto& [name, s] : settings) f.entry(DebugForm::str(name), s.debug_form());
    return f;
}

}  // namespace shared_lib::media_stream::video
