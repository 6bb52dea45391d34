/*
 * Collects input events from the event bus and applies them to the engine state once per pre-tick.
 * The listener set up by on_register() parses each payload and hands it to Shared::deliver(),
 * which queues it and wakes the loop. pre_tick() drains the queue, keeps the latest report per key
 * or panel, places or hides viewports, and creates, updates or removes canvases. Failed upserts
 * stay in Shared between ticks and are retried with growing waits, while the busy flag tells
 * next_tick_within() that work is left.
 */
#include "graphics_engine/input_handler/input_handler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "shared_lib/logging/log.hpp"

namespace graphics_engine::input_handler {

namespace logging = shared_lib::logging;
using geometry::DomRect;
using geometry::PanelElementCoordinates;

struct InputHandler::Shared {
    // Guards queue, waiting and listener, which the bus callback and the loop's methods both
    // reach. pending_upserts is left to pre_tick(), and busy is atomic.
    std::mutex mutex;
    // At most `kQueueCapacity`; what arrives beyond waits in `waiting` and
    // moves up as the pre-ticks make room, in arrival order.
    std::deque<InputEvent> queue;
    std::deque<InputEvent> waiting;
    std::optional<EventBus::ListenerId> listener;
    // Canvases whose last upsert failed: what was tried, why, and how many
    // more pre-ticks to wait. A failure is logged when it first happens or
    // its cause changes; the retries back off (1, 2, 4 … 32 ticks), as each
    // failed attempt logs its error again.
    struct PendingUpsert {
        ElementResizedPayload payload;
        std::string cause;
        std::uint32_t failures = 0;
        std::uint32_t wait = 0;
    };
    std::unordered_map<CanvasKey, PendingUpsert> pending_upserts;
    std::shared_ptr<loop::app_timer::Wakeup> wakeup;
    // After a pre-tick: a retry or queued reports wait for the next one.
    std::atomic<bool> busy{false};

    void deliver(InputEvent event) {
        {
            std::lock_guard lock(mutex);
            // Once anything waits, new events must wait too, even if the queue has room; otherwise
            // they would overtake older ones.
            if (queue.size() < kQueueCapacity && waiting.empty())
                queue.push_back(std::move(event));
            else
                waiting.push_back(std::move(event));
        }
        // Woken after the mutex is released, so a tick that starts at once does not block on it in
        // drain().
        if (wakeup) wakeup->wake();
    }
    bool queued() {
        std::lock_guard lock(mutex);
        return !queue.empty();
    }
    std::vector<InputEvent> drain() {
        std::lock_guard lock(mutex);
        std::vector<InputEvent> drained(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
        // The refill is for the next pre-tick, not this one: one drain returns at most
        // kQueueCapacity events. With 10 events beyond the capacity, those 10 move up here, and
        // queued() then reports them.
        while (!waiting.empty() && queue.size() < kQueueCapacity) {
            queue.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
        return drained;
    }
};

namespace {

// The longest wait between two retries of a failed upsert: 1 << 5 = 32 ticks.
constexpr std::uint32_t kMaxUpsertBackoffShift = 5;

// A NaN edge counts as missing and the other one is used. Plain std::max would give a result that
// depends on the argument order, as comparisons with NaN are false.
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

// The share `part` is of `whole`, within 0 and 1; nothing of an element
// without a size (the page reports zero-width elements while it lays out).
float share_of(double part, double whole) {
    // Written as a negated comparison so that a NaN size is refused along with zero and negative
    // ones.
    if (!(whole > 0.0) || !std::isfinite(whole)) return 0.0f;
    const double share = part / whole;
    return std::isfinite(share) ? static_cast<float>(std::clamp(share, 0.0, 1.0)) : 0.0f;
}

}  // namespace

// Intersects the element's box with the panel's and records which part of the element stays
// visible as uv coordinates. An element from left 0 to right 200 in a panel from 50 to 150 gets
// left 50, right 150 and width 100; uv_start.x is 50/200 = 0.25 and uv_end.x is 1 - 50/200 = 0.75.
CanvasCoordinates clip_to_panel(const PanelElementCoordinates& element, const PanelCoordinates& panel) {
    const DomRect& e = element.canvas_box;
    const DomRect& p = panel.panel_box;
    DomRect c;
    c.x = nan_max(e.x, p.x);
    c.y = nan_max(e.y, p.y);
    c.left = nan_max(e.left, p.left);
    c.top = nan_max(e.top, p.top);
    c.right = nan_min(e.right, p.right);
    c.bottom = nan_min(e.bottom, p.bottom);
    // An element without a width (or height) shows nothing, whatever its
    // edges say.
    const bool sized = e.width > 0.0 && e.height > 0.0;
    // Boxes that do not overlap give a negative difference, which becomes 0; pre_tick() hides such
    // an element.
    c.width = sized ? std::max(c.right - c.x, 0.0) : 0.0;
    c.height = sized ? std::max(c.bottom - c.y, 0.0) : 0.0;
    CanvasCoordinates out{.viewport = panel.viewport, .canvas_box = c, .received_at = element.received_at};
    out.uv_start = {share_of(c.left - e.left, e.width), share_of(c.top - e.top, e.height)};
    out.uv_end = {1.0f - share_of(e.right - c.right, e.width), 1.0f - share_of(e.bottom - c.bottom, e.height)};
    return out;
}

InputHandler::InputHandler(std::string label, std::shared_ptr<EventBus> events,
                           std::shared_ptr<loop::app_timer::Wakeup> wakeup)
    : id_("InputHandler_" + label),
      label_(std::move(label)),
      events_(std::move(events)),
      shared_(std::make_shared<Shared>()) {
    shared_->wakeup = std::move(wakeup);
}

std::optional<loop::Duration> InputHandler::next_tick_within() const {
    // Relaxed order is enough, as the flag publishes no other data: the queue has its own mutex.
    if (shared_->busy.load(std::memory_order_relaxed)) return loop::Duration::zero();
    return std::nullopt;
}

InputHandler::~InputHandler() { unlisten(); }

InputHandler::Result InputHandler::on_register(loop::SharedData<GraphicsEngineState>, loop::RuntimeHandle) const {
    std::lock_guard lock(shared_->mutex);
    // A second registration finds the listener set and changes nothing, so events are not
    // delivered twice.
    if (shared_->listener || !events_) co_return Done{};
    // The callback holds the state weakly: it does not keep it alive, and an event that arrives
    // after the handler is gone is dropped.
    std::weak_ptr<Shared> weak = shared_;
    shared_->listener = events_->listen(std::string(kInputEventName), label_, [weak](std::string_view payload) {
        auto event = read_input_event(payload);
        if (!event) {
            logging::warn(kLogTarget, "Failed to parse input event: {}, {}", event.error().text(), payload);
            return;
        }
        if (auto shared = weak.lock()) shared->deliver(std::move(*event));
    });
    co_return Done{};
}

void InputHandler::unlisten() const {
    std::optional<EventBus::ListenerId> id;
    {
        // The id is taken out under the mutex, so of several calls only one reaches the bus. The
        // bus is called after the release, because a callback still running may need the mutex in
        // deliver().
        std::lock_guard lock(shared_->mutex);
        id = std::exchange(shared_->listener, std::nullopt);
    }
    if (id && events_) events_->unlisten(*id);
}

InputHandler::Result InputHandler::on_tick_end(loop::SharedData<GraphicsEngineState>) const {
    // Events queued before this point stay in the queue; only the arrival of new ones ends.
    unlisten();
    co_return Done{};
}

InputHandler::Result InputHandler::on_unregister(loop::SharedData<GraphicsEngineState>) const {
    unlisten();
    co_return Done{};
}

InputHandler::Result InputHandler::pre_tick(loop::Duration delta, loop::SharedData<GraphicsEngineState> state) const {
    // Working sets; later reports of one key or panel replace earlier ones.
    std::vector<std::pair<CanvasKey, ElementResizedPayload>> resized, created;
    std::vector<CanvasKey> destroyed;
    std::vector<std::pair<std::string, PanelCoordinates>> panels;
    std::vector<graphics_engine_state::PreviewReport> previews;
    // Replaces the value in place, so an entry keeps the position of its first report: reports for
    // A, B, A leave A with its second value, then B.
    auto put = [](auto& list, auto key, auto value) {
        for (auto& entry : list)
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        list.emplace_back(std::move(key), std::move(value));
    };
    for (auto& event : shared_->drain()) {
        std::visit(
            [&](auto&& e) {
                using E = std::decay_t<decltype(e)>;
                // Created payloads are converted to the resized type so that new, resized and
                // retried canvases can share one upsert list. The last branch takes whatever type
                // is left, so a new event type needs its own branch before it.
                if constexpr (std::is_same_v<E, ElementResizedPayload>)
                    put(resized, e.key, e);
                else if constexpr (std::is_same_v<E, ElementCreatedPayload>)
                    put(created, e.key, static_cast<ElementResizedPayload>(e));
                else if constexpr (std::is_same_v<E, ElementDestroyedPayload>)
                    destroyed.push_back(e.key);
                else if constexpr (std::is_same_v<E, PanelCoordinates>)
                    put(panels, e.id, e);
                else
                    previews.push_back({e.node_id, e.coords});
            },
            std::move(event));
    }
    auto& pending = shared_->pending_upserts;  // only pre-ticks touch it, one at a time
    // Done before the upserts are collected, or a retry would be queued for a canvas whose element
    // is gone.
    for (const auto& key : destroyed) {
        if (pending.erase(key))
            logging::warn(kLogTarget, "Retried canvas {} was destroyed", key.debug_form().compact());
    }

    // Held to the end of the pre-tick, so other users of the state do not see it half updated.
    auto engine = co_await state->write();
    for (const auto& [key, payload] : resized)
        if (auto placed = engine->set_viewport(key, payload.coords, true); !placed) co_return placed;
    for (const auto& [id, panel] : panels) {
        for (const auto& element : panel.elements) {
            CanvasCoordinates clipped = clip_to_panel(element, panel);
            // The exact comparison works because clip_to_panel() writes a plain 0 for an axis with
            // no overlap or no size.
            if (clipped.canvas_box.width == 0 || clipped.canvas_box.height == 0) {
                engine->hide_viewport(element.key);
            } else if (auto placed = engine->set_viewport(element.key, clipped, true); !placed) {
                co_return placed;
            }
        }
    }
    // Holds copies of the pending payloads, since the loop below erases from and adds to the
    // pending map.
    std::vector<std::pair<CanvasKey, ElementResizedPayload>> upserts;
    for (auto& [key, retried] : pending)
        if (retried.wait <= 1)
            upserts.emplace_back(key, retried.payload);
        else
            --retried.wait;
    // Retries go first, then created, then resized, so for a key in several lists the newest
    // report is applied last.
    upserts.insert(upserts.end(), created.begin(), created.end());
    upserts.insert(upserts.end(), resized.begin(), resized.end());
    for (auto& [key, payload] : upserts) {
        auto done = co_await engine->upsert_canvas(key, payload.coords);
        if (done) {
            pending.erase(key);
            continue;
        }
        auto& retried = pending[key];
        std::string cause = done.error().debug_form().compact();
        if (retried.cause != cause)
            logging::warn(kLogTarget, "Failed to upsert canvas {}, retrying next tick", key.debug_form().compact());
        retried.payload = payload;
        retried.cause = std::move(cause);
        // The first failure sets a wait of 1, so the next pre-tick retries. The third sets 4:
        // three pre-ticks count it down to 1 and the fourth retries. From the sixth on it stays at
        // 32.
        retried.wait = std::uint32_t{1} << std::min<std::uint32_t>(retried.failures, kMaxUpsertBackoffShift);
        ++retried.failures;
    }
    // A vanished element takes its canvas with it.
    for (const auto& key : destroyed) engine->remove_canvas(key);
    engine->update_inspector_preview(previews);
    engine->tick_transform(delta);
    // Set last, once the retries are known and events that moved up or arrived meanwhile can be
    // counted.
    shared_->busy.store(!pending.empty() || shared_->queued(), std::memory_order_relaxed);
    co_return Done{};
}

}  // namespace graphics_engine::input_handler
