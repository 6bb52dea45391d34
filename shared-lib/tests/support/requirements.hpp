#pragma once

// What a test does when a component of the machine it needs is missing (a
// GPU, an X server, PulseAudio, the sample pictures of a Debian package): it
// fails with the reason, unless the machine says it lacks that component
// (QUILLMOOR_TEST_NO_GPU=1, QUILLMOOR_TEST_NO_X=1, QUILLMOOR_TEST_NO_PULSE=1,
// QUILLMOOR_TEST_NO_SAMPLE_PICTURES=1), and then it is skipped.
// Under CI=true a missing component always fails: CI installs everything.
//
//     if (!instance) QUILLMOOR_MISSING(test_support::Component::Gpu, instance.error().message());

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace test_support {

enum class Component { Gpu, X, Pulse, SamplePictures };

struct MissingVerdict {
    bool skip = false;
    std::string text;
};

inline bool env_is(const char* name, std::string_view value) {
    const char* text = std::getenv(name);
    return text != nullptr && value == text;
}

inline MissingVerdict missing_component(Component component, std::string_view reason) {
    struct Facts {
        const char* what;
        const char* variable;
    };
    const Facts facts = [&] {
        switch (component) {
            case Component::Gpu: return Facts{"an EGL/OpenGL 4.5 device (Mesa)", "QUILLMOOR_TEST_NO_GPU"};
            case Component::X: return Facts{"an X server (Xvfb)", "QUILLMOOR_TEST_NO_X"};
            case Component::Pulse: return Facts{"a PulseAudio daemon", "QUILLMOOR_TEST_NO_PULSE"};
            case Component::SamplePictures:
                return Facts{"the sample pictures of python-matplotlib-data", "QUILLMOOR_TEST_NO_SAMPLE_PICTURES"};
        }
        return Facts{"a component", ""};
    }();
    const bool declared = env_is(facts.variable, "1");
    const bool ci = env_is("CI", "true");
    std::string text = std::string(facts.what) + " is missing: " + std::string(reason) + ".";
    if (declared && !ci) return {true, text + " (" + facts.variable + "=1)"};
    text += " scripts/install-deps.sh installs it";
    text += ci ? "; under CI=true a missing component fails the test."
               : "; on a machine that lacks it, set " + std::string(facts.variable) + "=1 to skip.";
    return {false, std::move(text)};
}

}  // namespace test_support

// Ends the test (or fixture set-up) at once: skipped or failed, as above.
#define QUILLMOOR_MISSING(component, reason)                                            \
    do {                                                                                \
        auto quillmoor_verdict_ = ::test_support::missing_component(component, reason); \
        if (quillmoor_verdict_.skip) GTEST_SKIP() << quillmoor_verdict_.text;           \
        GTEST_FAIL() << quillmoor_verdict_.text;                                        \
    } while (false)
