// Writes the change reader's seed inputs, one file per case, each a few
// changes a line as a peer sends them: a text and a picture added and then
// edited up to their caps and one step past them, and pictures that fill
// the studio's budget of decoded memory.
//
//     write_change_seeds FOLDER

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/budgets.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/text.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"

namespace {

using namespace shared_lib::studio;
namespace c = state::change;

// The id, body and font size are the caller's to vary; the key and the 400 by 90 size stay fixed,
// and the text edits in `main` repeat that size.
source::Source text(const std::string& id, std::string body, float font_size) {
    source::TextSource s;
    s.id = id;
    s.key = "k";
    s.name = "Text " + id;
    s.text = std::move(body);
    s.font_size = font_size;
    s.width = 400;
    s.height = 90;
    return source::Source(std::move(s));
}

// Only the stated sides are set and no pixels are made here, so a picture claiming 0xFFFFFFFF a
// side costs this tool no memory for its area.
source::Source picture(const std::string& id, std::uint32_t width, std::uint32_t height) {
    source::ImageSource s;
    s.id = id;
    s.key = "k";
    s.name = "Image " + id;
    s.width = width;
    s.height = height;
    return source::Source(std::move(s));
}

// The newline is what `replay_changes` splits on, so one call makes one change. A change that
// cannot be turned into text gives an empty string, and its case simply lacks that line.
std::string line(const state::StateChange& change) {
    auto text = state::state_change_to_text(change);
    return text ? *text + "\n" : "";
}

std::string added(source::Source s) {
    return line(c::AddSubgraph{graph::SourceGraph::from(std::move(s)), std::nullopt});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Missing parent folders are made too, and a folder that already exists is kept.
    std::filesystem::create_directories(folder);
    const std::size_t cap = source::kMaxTextBytes;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text-at-its-caps", added(text("t", std::string(cap, 'a'), source::kMaxFontSize))},
        {"text-past-its-length", added(text("t", "a", 12)) +
                                     line(c::SetTextText{"t", "k2", std::string(cap + 1, 'a'), 400, 90})},
        {"text-past-its-font-size", added(text("t", "a", 12)) +
                                        line(c::SetTextFontSize{"t", "k2", source::kMaxFontSize * 2, 400, 90})},
        {"text-replaced-past-its-caps", added(text("t", "a", 12)) +
                                            line(c::UpdateSource{text("t", std::string(cap * 2, 'b'), 12)})},
        {"picture-larger-than-kept", added(picture("p", 20000, 12000))},
        {"picture-sides-at-the-top", added(picture("p", 0xFFFFFFFF, 0xFFFFFFFF))},
        {"pictures-past-the-budget", [] {
             std::string out;
             // Each id is distinct, so the pictures count separately: 5792 x 5792 is 33,547,264
             // pixels, just under 2^25, and six come to 201,283,584.
             for (int i = 0; i < 6; ++i) out += added(picture("p" + std::to_string(i), 5792, 5792));
             return out;
         }()},
        {"picture-grown-past-the-budget", [] {
             std::string out;
             // Four pictures of 14,745,600 pixels each make 58,982,400, and the small one adds
             // 100. The update then reuses the id "small" at full size, for 73,728,000, so the
             // growth comes from an edit and not from an added picture.
             for (int i = 0; i < 4; ++i) out += added(picture("p" + std::to_string(i), 3840, 3840));
             out += added(picture("small", 10, 10));
             return out + line(c::UpdateSource{picture("small", 3840, 3840)});
         }()},
    };
    // The case name becomes the file name, and an earlier file of that name is overwritten. Binary
    // mode keeps the bytes as built.
    for (const auto& [name, content] : cases) std::ofstream(folder / name, std::ios::binary) << content;
    return 0;
}
