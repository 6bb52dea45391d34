// The file probe under libFuzzer: each input is a file the user might add
// as a media source (MP4 and WebM headers cut short or lying, from the
// corpus write_media_cases.py writes), probed as a file source is. The probe
// must answer, with the file's streams or an error, without a fault.

#include <unistd.h>

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/gst/utils/media_probe.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

namespace utils = shared_lib::gst::utils;

std::shared_ptr<utils::file_probe::FileProbe> probe;
std::filesystem::path file;
std::string uri;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    shared_lib::logging::set_filter("off");
    gst_init(nullptr, nullptr);
    auto made = utils::file_probe::FileProbe::create();
    if (!made) std::abort();
    probe = std::move(*made);
    file = std::filesystem::temp_directory_path() / ("quillmoor-probe-fuzz-" + std::to_string(::getpid()) + ".bin");
    auto address = utils::GstFileUri::new_local(file);
    if (!address) std::abort();
    uri = address->text();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    auto probed = probe->probe(uri);
    if (probed) {
        // What the file stream builds from: every stream it lists is read.
        for (const auto& [id, video] : probed->video_streams) (void)video.debug_form();
        for (const auto& [id, audio] : probed->audio_streams) (void)audio.debug_form();
    }
    return 0;
}
