// ICC profiles written by hand: the RGB kind image editors embed, with the primaries and tone
// curves a test asks for.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/PngChunks.h"

namespace corvala_test {

inline std::string s15Fixed16(double value) {
    return bigEndian(std::uint32_t(std::int32_t(std::lround(value * 65536.0))));
}

// An XYZ tag's data.
inline std::string xyzTag(double x, double y, double z) {
    return "XYZ " + bigEndian(0) + s15Fixed16(x) + s15Fixed16(y) + s15Fixed16(z);
}

// A tone curve as a table of entries codes, of the sRGB curve; as one gamma entry when
// entries is 1.
inline std::string tableCurve(int entries, double gamma = 2.2) {
    std::string data = "curv" + bigEndian(0) + bigEndian(std::uint32_t(entries));
    if (entries == 1) {
        const auto value = std::uint16_t(std::lround(gamma * 256.0));
        return data + std::string{char(value >> 8), char(value & 0xff), 0, 0};
    }
    for (int i = 0; i < entries; ++i) {
        const double code = double(i) / (entries - 1);
        const double linear =
            code <= 0.04045 ? code / 12.92 : std::pow((code + 0.055) / 1.055, 2.4);
        const auto value = std::uint16_t(std::lround(linear * 65535.0));
        data += std::string{char(value >> 8), char(value & 0xff)};
    }
    return data + (entries % 2 == 1 ? std::string(2, '\0') : std::string());
}

// A parametric tone curve of the given type and parameters.
inline std::string parametricCurve(int type, const std::vector<double>& parameters) {
    std::string data = "para" + bigEndian(0) + std::string{0, char(type), 0, 0};
    for (const double p : parameters) {
        data += s15Fixed16(p);
    }
    return data;
}

// sRGB's as a parametric curve (type 3).
inline std::string srgbParametricCurve() {
    return parametricCurve(3, {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045});
}

// A display profile of colourSpace data: the tags (signature, data) after a 128-byte header.
inline std::string iccProfile(const std::vector<std::pair<std::string, std::string>>& tags,
                              const std::string& colourSpace = "RGB ") {
    const size_t tableEnd = 128 + 4 + 12 * tags.size();
    std::string table = bigEndian(std::uint32_t(tags.size())), data;
    for (const auto& [signature, tag] : tags) {
        table += signature + bigEndian(std::uint32_t(tableEnd + data.size())) +
                 bigEndian(std::uint32_t(tag.size()));
        data += tag;
        data.resize((data.size() + 3) / 4 * 4, '\0');
    }
    std::string header(128, '\0');
    header.replace(0, 4, bigEndian(std::uint32_t(tableEnd + data.size())));
    header.replace(8, 4, bigEndian(0x02100000u));  // version 2.1
    header.replace(12, 4, "mntr");
    header.replace(16, 4, colourSpace);
    header.replace(20, 4, "XYZ ");
    header.replace(36, 4, "acsp");
    return header + table + data;
}

// sRGB's primaries (adapted to D50) and the given curve for every channel.
inline std::string srgbProfile(const std::string& curve) {
    return iccProfile({{"rXYZ", xyzTag(0.4361, 0.2225, 0.0139)},
                       {"gXYZ", xyzTag(0.3851, 0.7169, 0.0971)},
                       {"bXYZ", xyzTag(0.1431, 0.0606, 0.7141)},
                       {"rTRC", curve},
                       {"gTRC", curve},
                       {"bTRC", curve}});
}

// Display P3's primaries (adapted to D50) with sRGB's curve: another gamut.
inline std::string displayP3Profile() {
    const std::string curve = srgbParametricCurve();
    return iccProfile({{"rXYZ", xyzTag(0.5151, 0.2412, -0.0011)},
                       {"gXYZ", xyzTag(0.2919, 0.6922, 0.0419)},
                       {"bXYZ", xyzTag(0.1571, 0.0666, 0.7841)},
                       {"rTRC", curve},
                       {"gTRC", curve},
                       {"bTRC", curve}});
}

}  // namespace corvala_test
