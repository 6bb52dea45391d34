#pragma once

// What every owner of a pipeline offers (audio bridges, outgoing texture
// streams, mixers, the recorder). The defaults start and stop the pipeline
// without waiting for the change to complete. The owner must outlive the
// operations it returns.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::pipeline {

class GstPipelineExt {
public:
    virtual ~GstPipelineExt() = default;

    virtual const std::shared_ptr<GstreamerPipeline>& pipeline() const = 0;
    virtual std::string_view name() const = 0;

    // PLAYING now; a change still pending answers false.
    virtual bool is_active() const { return pipeline()->current_state() == PipelineState::Playing; }
    virtual boost::asio::awaitable<AppResult<void>> activate() { co_return pipeline()->set_state(PipelineState::Playing); }
    virtual boost::asio::awaitable<AppResult<void>> deactivate() { co_return pipeline()->set_state(PipelineState::Null); }
};

}  // namespace shared_lib::gst::pipeline
