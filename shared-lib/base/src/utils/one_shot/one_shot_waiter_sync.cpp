/*
 * Holds the error values and the log line of the one-shot waiter in one place. The three errors
 * carry the same waiter id but different codes, so a caller can tell a missing receiver, a timeout
 * and a dropped sender apart without reading the message.
 */
#include "shared_lib/utils/one_shot/one_shot_waiter_sync.hpp"

#include "shared_lib/logging/log.hpp"

namespace shared_lib::utils::one_shot::detail {

using errors::application::create_generic_error;

namespace {
constexpr const char* kWaiterId = "OneShotWaiter";
}

void log_send_failed() { logging::error(kLogTarget, "Failed to send value on oneshot channel"); }

AppError receiver_taken_error() {
    return create_generic_error(ErrorCode::Error, "Failed to get receiver from oneshot channel", kWaiterId);
}

AppError timeout_error() {
    return create_generic_error(ErrorCode::Timeout, "Timeout waiting for oneshot channel", kWaiterId);
}

AppError sender_dropped_error() {
    return create_generic_error(ErrorCode::Disconnected, "Oneshot sender dropped without sending a value", kWaiterId);
}

}  // namespace shared_lib::utils::one_shot::detail
