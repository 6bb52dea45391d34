/*
 * Builds the generic error which reports that a notification could not be received because its
 * channel is closed.
 */
#include "shared_lib/utils/sync/notify_channel.hpp"

namespace shared_lib::utils::sync {

AppError notification_channel_closed() {
    return errors::application::create_generic_error(ErrorCode::Error,
                                                     "Failed to receive notification, channel closed");
}

}  // namespace shared_lib::utils::sync
