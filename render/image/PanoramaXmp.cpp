/*
 * Writes and reads the GPano fields that mark an equirectangular panorama in an XMP packet.
 * panoramaXmp writes each field as a double-quoted attribute. readPanoramaXmp finds fields by
 * plain text search through field, as attributes or elements, and parses them with number.
 */
#include "render/image/PanoramaXmp.h"

#include <cstdlib>

namespace render {
namespace {

// A GPano field's value, as an attribute (GPano:Name="value") or an element
// (<GPano:Name>value</GPano:Name>); empty if there is none.
std::string field(const std::string& xmp, const std::string& name) {
    // A match followed by neither '=' nor '>' is skipped, and the search goes on; this covers a
    // longer name with the same start, or a closing tag, which has '/' before it, not '<'.
    const std::string tag = "GPano:" + name;
    for (size_t at = xmp.find(tag); at != std::string::npos; at = xmp.find(tag, at + 1)) {
        size_t next = at + tag.size();
        while (next < xmp.size() && (xmp[next] == ' ' || xmp[next] == '\t')) ++next;
        if (next < xmp.size() && xmp[next] == '=') {
            // The value runs to the next quote of the same kind, so GPano:Top = '12' gives 12.
            const size_t open = xmp.find_first_of("\"'", next);
            const size_t close = open == std::string::npos ? open : xmp.find(xmp[open], open + 1);
            if (close != std::string::npos) {
                return xmp.substr(open + 1, close - open - 1);
            }
        } else if (next < xmp.size() && xmp[next] == '>' && at > 0 && xmp[at - 1] == '<') {
            const size_t end = xmp.find('<', next);
            if (end != std::string::npos) {
                return xmp.substr(next + 1, end - next - 1);
            }
        }
    }
    return "";
}

bool number(const std::string& xmp, const char* name, int& value) {
    const std::string text = field(xmp, name);
    char* end = nullptr;
    // strtol skips leading white space and takes a sign; an empty field, trailing text, a negative
    // or more than 1000000000 fails and leaves value unchanged.
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000000000L) {
        return false;
    }
    value = int(parsed);
    return true;
}

}  // namespace

std::string panoramaXmp(const PanoramaCrop& crop) {
    const auto n = [](int value) { return std::to_string(value); };
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\"\n"
           "    xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\"\n"
           "   GPano:ProjectionType=\"equirectangular\"\n"
           "   GPano:UsePanoramaViewer=\"True\"\n"
           "   GPano:FullPanoWidthPixels=\"" +
           n(crop.fullWidth) +
           "\"\n"
           "   GPano:FullPanoHeightPixels=\"" +
           n(crop.fullHeight) +
           "\"\n"
           "   GPano:CroppedAreaImageWidthPixels=\"" +
           n(crop.width) +
           "\"\n"
           "   GPano:CroppedAreaImageHeightPixels=\"" +
           n(crop.height) +
           "\"\n"
           "   GPano:CroppedAreaLeftPixels=\"" +
           n(crop.left) +
           "\"\n"
           "   GPano:CroppedAreaTopPixels=\"" +
           n(crop.top) +
           "\"/>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
}

bool readPanoramaXmp(const std::string& xmp, PanoramaCrop& crop) {
    if (field(xmp, "ProjectionType") != "equirectangular") {
        return false;
    }
    // A copy, so crop changes only when all four sizes parse; a missing left or top keeps the
    // value of a new PanoramaCrop.
    PanoramaCrop read;
    if (!number(xmp, "FullPanoWidthPixels", read.fullWidth) ||
        !number(xmp, "FullPanoHeightPixels", read.fullHeight) ||
        !number(xmp, "CroppedAreaImageWidthPixels", read.width) ||
        !number(xmp, "CroppedAreaImageHeightPixels", read.height)) {
        return false;
    }
    number(xmp, "CroppedAreaLeftPixels", read.left);
    number(xmp, "CroppedAreaTopPixels", read.top);
    crop = read;
    return true;
}

}  // namespace render
