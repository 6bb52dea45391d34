// Writes the decoder tests' images as the fuzz targets' seeds, into a
// folder emptied first (a fuzz run adds its finds there): each into
// <folder>/<format>/, where <format> is the name of the target that decodes
// it (image/ gets them all).

#include <filesystem>
#include <fstream>
#include <iostream>

#include "graphics_engine/assets/image_decode.hpp"
#include "support/image_cases.hpp"

namespace {

namespace assets = graphics_engine::assets;

const char* target_of(assets::ImageFormat format) {
    switch (format) {
        case assets::ImageFormat::Jpeg: return "jpeg";
        case assets::ImageFormat::Png: return "png";
        case assets::ImageFormat::Gif: return "gif";
        case assets::ImageFormat::WebP: return "webp";
        default: return nullptr;
    }
}

void write(const std::filesystem::path& folder, std::size_t index, const test_support::images::Bytes& bytes) {
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / ("seed-" + std::to_string(index)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FOLDER\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::filesystem::remove_all(root);
    const auto cases = test_support::images::image_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        write(root / "image", i, cases[i].bytes);
        if (const auto format = assets::guess_format(cases[i].bytes))
            if (const char* target = target_of(*format)) write(root / target, i, cases[i].bytes);
    }
    return 0;
}
