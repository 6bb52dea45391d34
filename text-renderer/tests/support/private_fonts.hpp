#pragma once

// Points fontconfig at a configuration of our own that lists only the
// DejaVu and Inter folders (and the folders a case adds), so that what text
// tests measure does not depend on the fonts of the machine. Call before a
// font system is made.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace text_test {

inline constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";
inline constexpr const char* kInterDir = "/usr/share/fonts/opentype/inter";
inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kInterRegular = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";
// The URW base fonts as Type 1 files (Ghostscript's, on most desktops).
inline constexpr const char* kType1Dir = "/usr/share/fonts/X11/Type1";
inline constexpr const char* kNimbusSansType1 = "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb";

// `cache_dir` keeps fontconfig's scan between runs.
inline void use_private_fonts(const std::filesystem::path& cache_dir, const std::vector<std::string>& more_dirs = {}) {
    for (const char* font : {kDejaVuSans, kInterRegular})
        ASSERT_TRUE(std::filesystem::exists(font))
            << font << " is missing: install fonts-dejavu-core and fonts-inter (scripts/install-deps.sh)";
    std::filesystem::create_directories(cache_dir);
    const auto config = cache_dir / (more_dirs.empty() ? "fonts.conf" : "fonts-more.conf");
    std::ofstream out(config, std::ios::trunc);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>" << kDejaVuDir << "</dir>\n  <dir>" << kInterDir << "</dir>\n";
    for (const auto& dir : more_dirs) out << "  <dir>" << dir << "</dir>\n";
    out << "  <cachedir>" << cache_dir.string() << "</cachedir>\n</fontconfig>\n";
    out.close();
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
}

}  // namespace text_test
