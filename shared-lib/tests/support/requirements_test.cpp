/*
 * Checks how missing_component chooses between skipping and failing, and how it words the result,
 * by changing the real process environment and reading the verdict as a value, so the tests need
 * none of the components themselves. Both tests walk a table: scoped objects set the variables of
 * a row, the verdict is computed while they live, and their destructors restore the environment
 * before the next row. The environment belongs to the whole process, so the rows rely on running
 * one after another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/requirements.hpp"

namespace {

using test_support::Component;

// Sets the variables for one case and puts back what was there before.
class ScopedEnv {
public:
    // Only the pointer to the name is kept and the destructor reads it again, so the name must
    // outlive the object; the string literals passed here do.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // what getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TestRequirements, MissingComponentSkipsOnlyWhereTheMachineDeclaresItAndNeverUnderCi) {
    struct Case {
        Component component;
        const char* variable;
        std::optional<std::string> declared;
        std::optional<std::string> ci;
        bool skip;
    };
    const Case cases[] = {
        {Component::Gpu, "QUILLMOOR_TEST_NO_GPU", std::nullopt, std::nullopt, false},
        {Component::Gpu, "QUILLMOOR_TEST_NO_GPU", "1", std::nullopt, true},
        {Component::Gpu, "QUILLMOOR_TEST_NO_GPU", "0", std::nullopt, false},
        {Component::Gpu, "QUILLMOOR_TEST_NO_GPU", "1", "true", false},
        {Component::Gpu, "QUILLMOOR_TEST_NO_GPU", "1", "false", true},
        {Component::X, "QUILLMOOR_TEST_NO_X", "1", std::nullopt, true},
        {Component::X, "QUILLMOOR_TEST_NO_X", std::nullopt, "true", false},
        {Component::Pulse, "QUILLMOOR_TEST_NO_PULSE", "1", std::nullopt, true},
        {Component::Pulse, "QUILLMOOR_TEST_NO_PULSE", "1", "true", false},
        {Component::SamplePictures, "QUILLMOOR_TEST_NO_SAMPLE_PICTURES", "1", "true", false},
    };
    for (const auto& c : cases) {
        ScopedEnv declared(c.variable, c.declared);
        // CI is set or cleared for each row, since a run that is itself under CI=true would
        // otherwise turn the expected skips into failures.
        ScopedEnv ci("CI", c.ci);
        const auto verdict = test_support::missing_component(c.component, "probe failed");
        const std::string label =
            std::string(c.variable) + "=" + c.declared.value_or("(unset)") + " CI=" + c.ci.value_or("(unset)");
        EXPECT_EQ(verdict.skip, c.skip) << label;
        EXPECT_NE(verdict.text.find("is missing: probe failed."), std::string::npos) << verdict.text;
        if (!c.skip) {
            EXPECT_NE(verdict.text.find("scripts/install-deps.sh installs it"), std::string::npos) << verdict.text;
        }
    }
}

// Each component is named in its own words, with the variable that declares it.
TEST(TestRequirements, FailureNamesTheComponentAndItsVariable) {
    // With CI cleared, the text ends in the advice to set the variable; under CI=true it would
    // have another ending and the comparison would fail.
    ScopedEnv ci("CI", std::nullopt);
    struct Case {
        Component component;
        const char* what;
        const char* variable;
    };
    const Case cases[] = {
        {Component::Gpu, "an EGL/OpenGL 4.5 device (Mesa)", "QUILLMOOR_TEST_NO_GPU"},
        {Component::X, "an X server (Xvfb)", "QUILLMOOR_TEST_NO_X"},
        {Component::Pulse, "a PulseAudio daemon", "QUILLMOOR_TEST_NO_PULSE"},
        {Component::SamplePictures, "the sample pictures of python-matplotlib-data",
         "QUILLMOOR_TEST_NO_SAMPLE_PICTURES"},
    };
    for (const auto& c : cases) {
        ScopedEnv declared(c.variable, std::nullopt);
        const auto verdict = test_support::missing_component(c.component, "gone");
        EXPECT_EQ(verdict.text, std::string(c.what) +
                                    " is missing: gone. scripts/install-deps.sh installs it; on a "
                                    "machine that lacks it, set " +
                                    c.variable + "=1 to skip.");
    }
}

}  // namespace
