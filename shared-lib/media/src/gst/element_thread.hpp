#pragma once

#include <gst/gst.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "shared_lib/gst/call_async.hpp"

namespace shared_lib::gst {

// Runs `work` on a GStreamer-owned thread of `element` and resumes the
// awaiting coroutine on its own executor once `work` has returned.
inline boost::asio::awaitable<void> on_element_thread(GstElement* element, std::function<void()> work) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [element](auto handler, std::function<void()> task) {
            auto executor = boost::asio::get_associated_executor(handler);
            using Handler = decltype(handler);
            using Executor = boost::asio::associated_executor_t<Handler>;
            struct Call {
                Handler handler;
                std::function<void()> task;
                // Keeps the awaiting executor's run loop alive while the
                // GStreamer thread works.
                boost::asio::executor_work_guard<Executor> work;
            };
            call_async(
                element,
                [](GstElement*, gpointer data) {
                    auto* call = static_cast<Call*>(data);
                    call->task();
                    auto executor = call->work.get_executor();
                    boost::asio::post(executor, std::move(call->handler));
                    call->work.reset();
                },
                new Call{std::move(handler), std::move(task), boost::asio::make_work_guard(executor)},
                [](gpointer data) { delete static_cast<Call*>(data); });
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace shared_lib::gst
