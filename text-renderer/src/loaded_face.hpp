#pragma once

// An opened face: FreeType for glyph images, HarfBuzz for shaping.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

namespace text_renderer {

struct LoadedFace {
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    // Shaped through FreeType: the face's size follows the font's scale
    // (`hb_ft_hb_font_changed`) before each shaping.
    bool freetype_shaped = false;
    // Ascender and descender (negative below the baseline) per pixel of
    // font size.
    float ascender = 0.8f;
    float descender = -0.2f;
};

}  // namespace text_renderer
