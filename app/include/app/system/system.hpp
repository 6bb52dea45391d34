#pragma once

// The system monitor: locale, time zone and target of the machine, taken
// once when the application state is built, and the refresh task that sends
// the web interface this process's CPU use ("cpu_usage", every second) and
// the connection's quality ("network_strength", every 10 seconds). The task
// lives as long as its `System`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "shared_lib/async/cancellation_token.hpp"

namespace app::system {

inline constexpr std::string_view kMonitorLogTarget = "Quillmoor::system::monitor";
inline constexpr std::string_view kNetworkLogTarget = "Quillmoor::system::network";

enum class TargetOs { Windows, MacOS, Unsupported };
std::string_view to_string(TargetOs os);

// What this build runs on, in the interface's terms: a system that is neither
// of the two it names is "Unsupported", and the interface then shows nothing
// platform-specific.
#if defined(_WIN32)
inline constexpr TargetOs kTargetOs = TargetOs::Windows;
#elif defined(__APPLE__)
inline constexpr TargetOs kTargetOs = TargetOs::MacOS;
#else
inline constexpr TargetOs kTargetOs = TargetOs::Unsupported;
#endif

enum class ConnectionQuality { Excellent, Good, Poor, Disconnected };
std::string_view to_string(ConnectionQuality quality);

// The quality of a measured round trip in whole milliseconds, or of none.
ConnectionQuality quality_of(std::optional<std::uint64_t> rtt_ms);

// {"quality": …, "rtt": … | null}
std::string network_strength_payload(std::optional<std::uint64_t> rtt_ms);
// {"total": …}
std::string cpu_usage_payload(float total);

// "en-US" from LC_ALL, LC_MESSAGES or LANG ("en_US.UTF-8"); "en-US" when none is set.
std::string platform_locale();
// The local offset from UTC now, in seconds (TZ decides when set).
std::int32_t timezone_offset_secs();

// One connectivity check: the whole milliseconds to the response head, or
// nothing. It logs nothing itself: `NetworkLog` says what the checks found.
boost::asio::awaitable<std::optional<std::uint64_t>> get_round_trip_time(const NetworkCheck& check);

// What the network checks found, logged when it changes rather than every
// ten seconds: the first failed check of a run of them logs "Failed to
// measure round trip time" at error level, the first answer after one logs
// that the network answers again. A machine without a network logs once.
class NetworkLog {
public:
    void note(std::optional<std::uint64_t> rtt_ms);

private:
    std::optional<bool> answered_;
};

// This process's CPU use, as a share of the whole machine in percent.
class CpuMeter {
public:
    CpuMeter();
    // Since the previous sample (0 on the first); nothing when /proc cannot be read.
    std::optional<float> sample();
    unsigned processors() const { return processors_; }

private:
    unsigned processors_;
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> previous_;
};

class System {
public:
    // Takes locale and time zone, and starts the refresh task on the app's runtime.
    explicit System(const AppHandle& app);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Cancels the refresh task and waits until it has ended.
    boost::asio::awaitable<void> stop();

    std::string locale;
    std::int32_t timezone_offset_secs = 0;
    TargetOs target_os = kTargetOs;

private:
    shared_lib::async::CancellationToken refresh_;
    shared_lib::async::CancellationToken ended_;
};

// The refresh loop; ends when `stop` is cancelled.
boost::asio::awaitable<void> run_refresh_task(AppHandle app, shared_lib::async::CancellationToken stop);

}  // namespace app::system
