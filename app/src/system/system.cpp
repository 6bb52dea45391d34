/*
 * Collects the host facts and periodic measurements that the program reports: a locale, a UTC
 * offset, and two JSON events emitted through the app handle. One coroutine alternates between
 * sampling this process's CPU time and timing an HTTPS request, and builds the payload for each.
 * System starts that coroutine at construction and shares two tokens with it: refresh_ asks it to
 * stop, and ended_ tells that it has finished. Calling stop() cancels the first and waits for the
 * second, while the destructor only cancels.
 */
#include "app/system/system.hpp"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "shared_lib/http/client.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"

namespace app::system {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string_view to_string(TargetOs os) {
    switch (os) {
        case TargetOs::Windows: return "Windows";
        case TargetOs::MacOS: return "MacOS";
        case TargetOs::Unsupported: return "Unsupported";
    }
    return "Unsupported";
}

std::string_view to_string(ConnectionQuality quality) {
    switch (quality) {
        case ConnectionQuality::Excellent: return "excellent";
        case ConnectionQuality::Good: return "good";
        case ConnectionQuality::Poor: return "poor";
        case ConnectionQuality::Disconnected: return "disconnected";
    }
    return "disconnected";
}

// Each limit belongs to the slower class: 79 ms is Excellent, 80 and 199 are Good, 200 is Poor. A
// missing time means that no usable answer came.
ConnectionQuality quality_of(std::optional<std::uint64_t> rtt_ms) {
    if (!rtt_ms) return ConnectionQuality::Disconnected;
    if (*rtt_ms < 80) return ConnectionQuality::Excellent;
    if (*rtt_ms < 200) return ConnectionQuality::Good;
    return ConnectionQuality::Poor;
}

// Without a measurement the rtt key is still written, as null beside "disconnected", so both keys
// are present in either case. A time of 120 gives "good" and 120.
std::string network_strength_payload(std::optional<std::uint64_t> rtt_ms) {
    std::string out;
    shared_lib::json::Writer w(out);
    w.begin_object();
    w.key("quality");
    w.string(to_string(quality_of(rtt_ms)));
    w.key("rtt");
    if (rtt_ms)
        w.f32(static_cast<float>(*rtt_ms));
    else
        w.null();
    w.end_object();
    return out;
}

std::string cpu_usage_payload(float total) {
    std::string out;
    shared_lib::json::Writer w(out);
    w.begin_object();
    w.key("total");
    w.f32(total);
    w.end_object();
    return out;
}

// The first variable that is set and not empty decides, so LC_ALL overrides LANG. The encoding and
// modifier are cut off and underscores become hyphens: "de_DE.UTF-8" gives "de-DE".
std::string platform_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string text = value;
        text = text.substr(0, text.find_first_of(".@"));
        // This ends the search instead of trying the next variable: LC_ALL=C with LANG=de_DE still
        // gives "en-US".
        if (text.empty() || text == "C" || text == "POSIX") break;
        std::replace(text.begin(), text.end(), '_', '-');
        return text;
    }
    return "en-US";
}

std::int32_t timezone_offset_secs() {
    // localtime_r is not required to read the time zone settings itself, so they are loaded first.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Seconds east of UTC at this moment, daylight saving included: UTC+2 gives 7200, and zones
    // west of Greenwich are negative.
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

namespace {

// utime + stime of this process, in clock ticks.
std::optional<std::uint64_t> process_cpu_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; fields are counted after its ')'.
    const auto close = text.rfind(')');
    // A file that can't be opened leaves the text empty, so it ends here too.
    if (close == std::string::npos) return std::nullopt;
    // Skipping the parenthesis and the space after it makes the first token field 3, which is why
    // the loop counts from 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // A line that ends before field 15 fails the extraction, so a partial sum is never returned.
    if (!fields) return std::nullopt;
    return utime + stime;
}

}  // namespace

CpuMeter::CpuMeter() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; falling back to one keeps the divisor in sample() above zero.
    processors_ = count > 0 ? static_cast<unsigned>(count) : 1u;
}

// Gives the CPU share since the previous successful call, where 100 means every online processor
// was busy. At 100 ticks a second, 50 ticks over one second on 4 processors give 0.5 / 1 * 100 / 4
// = 12.5. The first call has nothing to compare with and returns 0. A failed read leaves the
// stored sample alone, so the next result covers the longer span.
std::optional<float> CpuMeter::sample() {
    const auto ticks = process_cpu_ticks();
    if (!ticks) return std::nullopt;
    const auto now = Clock::now();
    float total = 0.0f;
    if (previous_) {
        const double seconds = std::chrono::duration<double>(now - previous_->second).count();
        const double cpu_seconds =
            static_cast<double>(*ticks - previous_->first) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (seconds > 0) total = static_cast<float>(cpu_seconds / seconds * 100.0 / processors_);
    }
    previous_ = {*ticks, now};
    return total;
}

asio::awaitable<std::optional<std::uint64_t>> get_round_trip_time(const NetworkCheck& check) {
    const auto start = Clock::now();
    // A client of its own for every check: its connection set-up is part of what is measured.
    auto transport = shared_lib::http::Transport::create({.ca_file = check.ca_file});
    shared_lib::http::Request request{.method = shared_lib::http::Method::Get,
                                      .url = fmt::format("https://{}/cdn-cgi/trace", check.host),
                                      .headers = {{"User-Agent", "DesktopApp/1.0"}}};
    asio::steady_timer timeout(co_await asio::this_coro::executor, check.timeout);
    // Whichever finishes first cancels the other; index 0 means the request came first.
    auto outcome = co_await (transport->send(std::move(request)) || timeout.async_wait(asio::use_awaitable));
    // The index is tested first because std::get<0> throws when the timer won. A status of 400 or
    // more counts as no answer.
    const bool answered = outcome.index() == 0 && std::get<0>(outcome) && std::get<0>(outcome)->status < 400;
    if (!answered) co_return std::nullopt;
    co_return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Logs changes, not every check. answered_ starts empty and so equals neither outcome: a first
// failure is reported, while a first success is only remembered.
void NetworkLog::note(std::optional<std::uint64_t> rtt_ms) {
    const bool answered = rtt_ms.has_value();
    if (answered_ == answered) return;
    if (!answered) {
        shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error,
                                                              "Failed to measure round trip time");
    } else if (answered_.has_value()) {
        shared_lib::logging::info(kNetworkLogTarget, "The network check answers again: {} ms", *rtt_ms);
    }
    answered_ = answered;
}

asio::awaitable<void> run_refresh_task(AppHandle app, shared_lib::async::CancellationToken stop) {
    const auto& check = app.network();
    // Both fire at once, then once a period; a late tick is served late, not skipped.
    auto network_due = Clock::now();
    auto cpu_due = network_due;
    CpuMeter cpu;
    NetworkLog network_log;
    std::minstd_rand pick(std::random_device{}());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop.is_cancelled()) {
        timer.expires_at(std::min(cpu_due, network_due));
        // as_tuple turns a timer error into a value instead of an exception. Index 1 means the
        // stop came first.
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.cancelled());
        if (woke.index() == 1) co_return;
        const auto now = Clock::now();
        const bool cpu_ready = cpu_due <= now;
        const bool network_ready = network_due <= now;
        if (!cpu_ready && !network_ready) continue;
        // When both are due a random bit picks one. The other stays due, so the next round's timer
        // has already expired and serves it without a further wait.
        const bool serve_cpu = cpu_ready && (!network_ready || pick() % 2 == 0);
        if (serve_cpu) {
            // Counted from the due time, not from now, so delays don't add up: with a 5 s period,
            // a loop held until 12 s serves the ticks of 5 and 10 back to back, then waits for 15.
            cpu_due += check.cpu_period;
            if (auto total = cpu.sample()) {
                if (auto sent = app.emit("cpu_usage", cpu_usage_payload(*total)); !sent) {
                    shared_lib::logging::debug(kMonitorLogTarget, "Failed to emit cpu_usage: {}",
                                               sent.error().message());
                }
            }
        } else {
            network_due += check.network_period;
            // The request is raced against the stop as well, so a shutdown needn't sit out the
            // check's time limit. CPU ticks that fall due meanwhile wait for it.
            auto measured = co_await (get_round_trip_time(check) || stop.cancelled());
            if (measured.index() == 1) co_return;
            network_log.note(std::get<0>(measured));
            if (auto sent = app.emit("network_strength", network_strength_payload(std::get<0>(measured))); !sent) {
                shared_lib::logging::error(kNetworkLogTarget, "Failed to emit network_strength: {}",
                                           sent.error().message());
            }
        }
    }
}

// The system:: qualifier is needed because the member of the same name hides the free function
// here.
System::System(const AppHandle& app) : locale(platform_locale()), timezone_offset_secs(system::timezone_offset_secs()) {
    if (!app.runtime()) {
        // No task will run to report its end, so it is marked as ended now; otherwise stop() would
        // wait forever.
        ended_.cancel();
        return;
    }
    // A strand: the task's waits for the first of two (the timer or the stop,
    // the request or its time limit) complete on the runtime's threads, and
    // asio's wait-for-either can complete on one thread while it still
    // registers its cancellation with the task on another.
    asio::co_spawn(asio::make_strand(app.runtime()->executor()), run_refresh_task(app, refresh_),
                   [ended = ended_](std::exception_ptr) { ended.cancel(); });
}

// Doesn't wait: the task may still be finishing, and works on its own copies of the handle and
// token.
System::~System() { refresh_.cancel(); }

// The completion handler cancels ended_ whether the task returned or threw, so the wait ends in
// both cases.
asio::awaitable<void> System::stop() {
    refresh_.cancel();
    co_await ended_.cancelled();
}

}  // namespace app::system
