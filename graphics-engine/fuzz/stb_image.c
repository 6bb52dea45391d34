/* stb_image compiled into the fuzz targets, so that the sanitizers and the
   fuzzer see inside the BMP and HDR readers the loader still uses: the
   system's libstb is built without them. Its definitions take the place of
   the shared library's. */
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
