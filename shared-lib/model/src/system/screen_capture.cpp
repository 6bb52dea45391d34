/*
 * Maps the kind of a screen capture between text and a typed value, keeping text it does not
 * recognise so that converting back gives the same string.
 */
#include "shared_lib/system/screen_capture.hpp"

namespace shared_lib::system::types {

// Matching is exact and case-sensitive: "app" gives the app kind, while "App" or an empty string
// becomes unknown with its text kept.
ScreenCaptureType ScreenCaptureType::from_text(std::string text) {
    if (text == "app") return app();
    if (text == "display") return display();
    if (text == "window") return window();
    return unknown(std::move(text));
}

std::string ScreenCaptureType::to_string() const {
    switch (kind_) {
        case Kind::App: return "app";
        case Kind::Display: return "display";
        case Kind::Window: return "window";
        case Kind::Unknown: return text_;
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return text_;
}

debug::DebugForm ScreenCaptureType::debug_form() const {
    switch (kind_) {
        case Kind::App: return debug::DebugForm::atom("App");
        case Kind::Display: return debug::DebugForm::atom("Display");
        case Kind::Window: return debug::DebugForm::atom("Window");
        case Kind::Unknown: break;
    }
    auto f = debug::DebugForm::tuple("Unknown");
    f.item(debug::DebugForm::str(text_));
    return f;
}

}  // namespace shared_lib::system::types
