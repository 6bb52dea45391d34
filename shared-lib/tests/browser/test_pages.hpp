#pragma once

// Pages the page tests load: a solid colour, and a tone that sounds as soon
// as the page loads (the engine needs no gesture for it).

#include <string>
#include <string_view>

namespace test_pages {

inline std::string solid_page(std::string_view colour) {
    return "<html><body style=\"margin:0;background:" + std::string(colour) + "\"></body></html>";
}

inline const std::string kTonePage = R"page(<html><body style="margin:0;background:rgb(0,0,0)"><script>
const context = new AudioContext();
const tone = context.createOscillator();
tone.frequency.value = 440;
tone.connect(context.destination);
tone.start();
</script></body></html>)page";

// Paints a new colour on every animation frame, as fast as it is let.
inline const std::string kAnimatedPage = R"page(<html><body style="margin:0;background:rgb(0,0,0)"><script>
let n = 0;
function step() {
  n = (n + 1) % 256;
  document.body.style.background = `rgb(${n},${255 - n},0)`;
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)page";

}  // namespace test_pages
