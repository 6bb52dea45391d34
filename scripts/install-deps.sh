#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the program.
# Idempotent: the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git python3
  # the build's linker (cmake/CompileTime.cmake)
  mold
  # the C++ style check of `make test`
  clang-format
  # foundations
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  nlohmann-json3-dev libsqlite3-dev
  # the local service makes its TLS certificate with it
  openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xdotool
  # the program-window suite reads the words its window shows
  tesseract-ocr tesseract-ocr-eng
  # the virtual background's tests segment a real photograph: the public-domain
  # portrait among this package's sample pictures
  python-matplotlib-data
  # the interface's recordings tests open a real database through its shell
  sqlite3
  # the WebRTC cases also run in a network namespace with only loopback
  iproute2 util-linux
  # the floor of the page benchmark: WPE's own GStreamer source
  gstreamer1.0-wpe
  # the segmentation network's CPU path (build and run time)
  libdnnl-dev libdnnl2
  # GPU
  libegl-dev libgl-dev libepoxy-dev libegl-mesa0 libgl1-mesa-dri libglm-dev
  # media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-gl gstreamer1.0-nice
  gstreamer1.0-x gstreamer1.0-pulseaudio gstreamer1.0-tools gstreamer1.0-plugins-base-apps
  libpulse-dev libx11-dev libxcb-randr0-dev
  # a private sound server for the process-audio tests
  pulseaudio
  # a local RTMP server for the recorder's streaming tests
  nginx-core libnginx-mod-rtmp
  # text and images (images from peers and downloads go through libpng,
  # libjpeg-turbo, giflib and libwebp)
  libfreetype-dev libharfbuzz-dev libfribidi-dev libfontconfig-dev fonts-inter fonts-dejavu-core
  # Type 1 fonts, as most desktops have them: the text cases fall back past them
  fonts-urw-base35
  libstb-dev libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev libtiff-dev libopenexr-dev
  # libFuzzer's runtime, linked into the image decoders' fuzz targets of
  # `make sanitize`
  libclang-rt-14-dev
  # windows and webviews; the embedded web interface is stored brotli-compressed
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # off-screen pages, in the helper process only
  libwpewebkit-1.1-dev libwpebackend-fdo-1.0-dev libwpe-1.0-dev libwayland-dev
  # the protected settings store, and a private Secret Service for its tests
  libsecret-1-dev gnome-keyring dbus-daemon
  # the web interface's browser tests drive this Chromium
  chromium
)
# The web interface builds with Node.js and npm; a machine that has its own
# (newer) Node.js keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
