/*
 * Turns the result of a studio edit into the reply: null on success, otherwise its error.
 */
#include "app/commands/studio/args_and_answer.hpp"

namespace app::commands::studio {

Reply answer(const shared_lib::AppResult<void>& result) {
    return result ? Reply::null() : Reply::error(result.error());
}

}  // namespace app::commands::studio
