/*
 * Builds the two errors of waiting for a notification: a closed channel has the general code and a
 * timeout its own, so callers can tell by code when waiting again may help.
 */
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace shared_lib::utils::sync {

AppError notification_channel_closed() {
    return errors::application::create_generic_error(ErrorCode::Error,
                                                     "Failed to receive notification, channel closed");
}

}  // namespace shared_lib::utils::sync

namespace shared_lib::utils::sync {

AppError notification_timed_out() {
    return errors::application::create_generic_error(ErrorCode::Timeout, "Timed out waiting for notification");
}

}  // namespace shared_lib::utils::sync
