#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace webview {
namespace {

// The developer tools command and the development address are compiled in
// only where NDEBUG is not defined; a release build must define it.
TEST(ReleaseBuild, DefinesNdebugSoDeveloperToolsAreLeftOut) {
    std::istringstream flags(QUILLMOOR_RELEASE_CXX_FLAGS);
    bool defined = false;
    for (std::string flag; flags >> flag;) defined = defined || flag == "-DNDEBUG";
    EXPECT_TRUE(defined) << "release flags: " << QUILLMOOR_RELEASE_CXX_FLAGS;
}

}  // namespace
}  // namespace webview
