#pragma once

// Points fontconfig at a configuration of our own that lists only the
// DejaVu and Inter folders, so that what text tests measure does not depend
// on the fonts of the machine. Call before anything initialises fontconfig.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace text_test {

inline constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";
inline constexpr const char* kInterDir = "/usr/share/fonts/opentype/inter";
inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kInterRegular = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";

// `cache_dir` keeps fontconfig's scan between runs.
inline void use_private_fonts(const std::filesystem::path& cache_dir) {
    for (const char* font : {kDejaVuSans, kInterRegular})
        ASSERT_TRUE(std::filesystem::exists(font))
            << font << " is missing: install fonts-dejavu-core and fonts-inter (scripts/install-deps.sh)";
    std::filesystem::create_directories(cache_dir);
    const auto config = cache_dir / "fonts.conf";
    std::ofstream out(config, std::ios::trunc);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>" << kDejaVuDir << "</dir>\n  <dir>" << kInterDir << "</dir>\n"
        << "  <cachedir>" << cache_dir.string() << "</cachedir>\n</fontconfig>\n";
    out.close();
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
}

}  // namespace text_test
