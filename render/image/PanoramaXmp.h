// A panorama's GPano XMP packet: written into PNG files, read from them.
#pragma once

#include <string>

#include "render/image/Image.h"

namespace render {

// The XMP packet that marks an image as an equirectangular panorama, cropped as crop says.
std::string panoramaXmp(const PanoramaCrop& crop);

// The crop an XMP packet's GPano fields give, if it has them all (the cropped area's place
// taken as 0 where it is not given); false for a packet that does not mark a panorama.
bool readPanoramaXmp(const std::string& xmp, PanoramaCrop& crop);

}  // namespace render
