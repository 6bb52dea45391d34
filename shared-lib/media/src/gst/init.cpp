/*
 * Brings GStreamer up once per process and keeps the results that other code reads: a clock, a
 * base time and the hardware encoder families found. The init function holds all three mutexes for
 * its whole run, so a reader calling meanwhile waits and then sees the finished values. Readers
 * take just their own mutex, shared, and get null or an empty optional before a successful init.
 * The registry path has to be in the environment before GStreamer initializes, and encoder
 * detection has to come after, since it queries the loaded registry.
 */
#include "shared_lib/gst/init.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst {

namespace {

using errors::ErrorCause;
using errors::application::create_generic_error;

// Writers take them in this order; readers take one at a time.
std::shared_mutex clock_mutex;
// Holds the reference obtained during init; null until then.
GstClock* gst_clock_static = nullptr;
std::shared_mutex base_time_mutex;
// Empty means not initialized, which differs from the stored value 0.
std::optional<GstClockTime> gst_base_time_static;
std::shared_mutex encoders_mutex;
std::optional<SystemEncoders> system_encoders_static;

constexpr std::array<std::pair<std::string_view, HardwareEncoders>, 4> kEncoderPlugins{{
    {"nvcodec", HardwareEncoders::Nvidia},
    {"amfcodec", HardwareEncoders::AMD},
    {"qsv", HardwareEncoders::Quicksync},
    {"applemedia", HardwareEncoders::AppleMedia},
}};

std::filesystem::path registry_file(const std::filesystem::path& config_dir) { return config_dir / "registry.bin"; }

}  // namespace

std::string_view to_string(HardwareEncoders encoder) {
    switch (encoder) {
        case HardwareEncoders::Nvidia: return "Nvidia";
        case HardwareEncoders::AMD: return "AMD";
        case HardwareEncoders::Quicksync: return "Quicksync";
        case HardwareEncoders::AppleMedia: return "AppleMedia";
        case HardwareEncoders::Software: return "Software";
    }
    return "Software";
}

// Names outside the table are ignored: "qsv" plus an unlisted plugin yields just Quicksync.
// Software is not in the table, so it is never added here and an empty result means no listed
// plugin was found.
SystemEncoders SystemEncoders::from_present_plugins(std::span<const std::string_view> plugins) {
    SystemEncoders out;
    for (auto plugin : plugins) {
        for (const auto& [name, family] : kEncoderPlugins) {
            if (plugin == name) out.encoders.insert(family);
        }
    }
    return out;
}

std::string SystemEncoders::to_string() const {
    std::string out = "{";
    for (auto family : encoders) {
        // A size above 1 means a family already follows the brace, so no families gives "{}" and
        // one gives "{AMD}".
        if (out.size() > 1) out += ", ";
        out += gst::to_string(family);
    }
    return out + "}";
}

SystemEncoders detect_system_encoders() {
    GstRegistry* registry = gst_registry_get();
    std::vector<std::string_view> present;
    for (const auto& [name, family] : kEncoderPlugins) {
        GList* features = gst_registry_get_feature_list_by_plugin(registry, std::string(name).c_str());
        // A plugin counts as present only if it registered at least one feature. The stored view
        // points into the static table, so it outlives the feature list freed next.
        if (features != nullptr) present.push_back(name);
        gst_plugin_feature_list_free(features);
    }
    return SystemEncoders::from_present_plugins(present);
}

// Returns false when the variable already names this file; otherwise overwrites any earlier value
// and returns true.
bool point_registry_at(const std::filesystem::path& config_dir) {
    const auto registry_path = registry_file(config_dir);
    const char* current = std::getenv("GST_REGISTRY");
    if (current != nullptr && registry_path == current) return false;
    setenv("GST_REGISTRY", registry_path.c_str(), 1);
    return true;
}

AppResult<void> init_gstreamer(std::filesystem::path config_dir) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock clock_lock(clock_mutex);
    std::unique_lock base_time_lock(base_time_mutex);
    std::unique_lock encoders_lock(encoders_mutex);
    // Repeated calls succeed here without using their config_dir. A failed attempt leaves the
    // clock null, so the next call runs the steps again.
    if (gst_clock_static != nullptr && gst_base_time_static.has_value()) return {};

    const auto registry_path = registry_file(config_dir);
    point_registry_at(config_dir);

    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        // The message is copied before the error that owns it is freed.
        std::string text = error ? error->message : "unknown failure";
        g_clear_error(&error);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to initialize GStreamer",
                                                    registry_path.string(), ErrorCause::text(text)));
    }
    gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    // The outcome is kept by the callee for the process, so a retry after a failure here fails
    // again.
    if (!inter::register_inter_elements()) {
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to register the inter-pipeline elements"));
    }

    auto encoders = detect_system_encoders();
    logging::info(kLogTarget, "System encoders: {}", encoders.to_string());
    system_encoders_static = std::move(encoders);

    GstClock* clock = gst_system_clock_obtain();
    if (gst_clock_static != nullptr) gst_object_unref(gst_clock_static);
    gst_clock_static = clock;
    gst_base_time_static = 0;

    gchar* version = gst_version_string();
    logging::debug(kLogTarget, "gst {} initialized in {}", version,
                   duration_text(std::chrono::steady_clock::now() - started));
    g_free(version);
    return {};
}

GstRef<GstClock> shared_clock() {
    std::shared_lock lock(clock_mutex);
    return GstRef<GstClock>::borrow(gst_clock_static);
}

std::optional<std::uint64_t> shared_base_time() {
    std::shared_lock lock(base_time_mutex);
    return gst_base_time_static;
}

std::optional<SystemEncoders> system_encoders() {
    std::shared_lock lock(encoders_mutex);
    return system_encoders_static;
}

}  // namespace shared_lib::gst
