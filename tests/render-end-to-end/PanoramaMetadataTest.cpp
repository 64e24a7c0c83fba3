// 360 metadata in stills: panoramas are marked as such (GPano XMP) where viewers look for it,
// and a panorama's own cropped-area fields say which part of the sphere it covers.
#include "tests/render-end-to-end/RenderFixture.h"

namespace corvala_test {
namespace {

class PanoramaMetadataTest : public RenderTest {
  protected:
    void SetUp() override {
        RenderTest::SetUp();
        ASSERT_EQ(run("exiftool -ver > /dev/null 2>&1").status, 0)
            << "exiftool is missing: this test reads the metadata back with it";
    }

    // What exiftool reads of a file's GPano fields, "Name=value;" each.
    std::string gpano(const std::string& name) {
        run("exiftool -s -XMP-GPano:all '" + path(name) + "' > '" + path("gpano.txt") + "' 2>&1");
        std::string fields;
        std::istringstream lines(readText("gpano.txt"));
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(": ");
            if (colon != std::string::npos) {
                std::string tag = line.substr(0, colon);
                tag.erase(tag.find_last_not_of(' ') + 1);
                fields += tag + "=" + line.substr(colon + 2) + ";";
            }
        }
        return fields;
    }
};

// A panorama lens's frames carry GPano XMP in PNG (iTXt), JPEG (APP1) and TIFF (tag 700), as
// viewers and sites read it; a dome master carries none.
TEST_F(PanoramaMetadataTest, PanoramasAreMarkedWhereViewersLook) {
    const std::string whole =
        "ProjectionType=equirectangular;UsePanoramaViewer=True;FullPanoWidthPixels=128;"
        "FullPanoHeightPixels=64;CroppedAreaImageWidthPixels=128;"
        "CroppedAreaImageHeightPixels=64;CroppedAreaLeftPixels=0;CroppedAreaTopPixels=0;";
    for (const char* name : {"pano.png", "pano.jpg", "pano.tif"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(render("--lens environmentLense --size 128x64 --out " + path(name)).status, 0);
        EXPECT_EQ(gpano(name), whole);
    }
    ASSERT_EQ(render("--size 32x32 --out " + path("dome.png")).status, 0);
    EXPECT_EQ(gpano("dome.png"), "");
}

// A panorama whose GPano fields say it is part of the sphere reads as the same options given
// by hand would read it (the summary says so); given options win; fields that do not fit the
// image are refused with one line.
TEST_F(PanoramaMetadataTest, ACroppedPanoramaSaysWhatItCovers) {
    ASSERT_EQ(render("--lens environmentLense --size 256x128 --out " + path("whole.png")).status,
              0);
    // The right half of the longitudes (0 to 180), the middle half of the latitudes.
    ASSERT_EQ(run("cd '" + folder.string() +
                  "' && ffmpeg -nostdin -y -loglevel error -i whole.png -vf crop=128:64:128:32 "
                  "part.png && exiftool -q -overwrite_original -XMP-GPano:all= "
                  "-XMP-GPano:ProjectionType=equirectangular -XMP-GPano:FullPanoWidthPixels=256 "
                  "-XMP-GPano:FullPanoHeightPixels=128 -XMP-GPano:CroppedAreaImageWidthPixels=128 "
                  "-XMP-GPano:CroppedAreaImageHeightPixels=64 -XMP-GPano:CroppedAreaLeftPixels=128 "
                  "-XMP-GPano:CroppedAreaTopPixels=32 part.png")
                  .status,
              0);
    for (const char* copy : {"part.jpg", "part.tif"}) {
        ASSERT_EQ(run("cd '" + folder.string() +
                      "' && ffmpeg -nostdin -y -loglevel error -i "
                      "part.png " +
                      copy +
                      " && exiftool -q -overwrite_original -tagsFromFile "
                      "part.png -XMP-GPano:all " +
                      copy)
                      .status,
                  0);
    }
    const std::string view = " --yaw 90 --fov 160 --size 48x48 --out ";
    ASSERT_EQ(render("--env " + path("part.png") +
                     " --env-longitudes 0,180 --env-latitudes "
                     "-45,45" +
                     view + path("by-hand.png"))
                  .status,
              0);
    for (const char* source : {"part.png", "part.jpg", "part.tif"}) {
        SCOPED_TRACE(source);
        ASSERT_EQ(run("'" + binFolder() + "/corvala-render' --env '" + path(source) + "'" + view +
                      "'" + path("by-file.png") + "' > '" + path("summary.txt") + "'")
                      .status,
                  0);
        EXPECT_NE(readText("summary.txt")
                      .find("--env-longitudes 0,180 --env-latitudes -45,45 from the image's GPano "
                            "metadata"),
                  std::string::npos)
            << readText("summary.txt");
        if (std::string(source) == "part.png") {
            EXPECT_TRUE(readText("by-file.png") == readText("by-hand.png"));
        }
    }
    ASSERT_EQ(render("--env " + path("part.png") + " --env-longitudes -180,180" + view +
                     path("given.png"))
                  .status,
              0);
    EXPECT_FALSE(readText("given.png") == readText("by-hand.png"));

    ASSERT_EQ(run("exiftool -q -overwrite_original -XMP-GPano:CroppedAreaImageWidthPixels=100 '" +
                  path("part.png") + "'")
                  .status,
              0);
    const Outcome refused = render("--env " + path("part.png") + view + path("no.png"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.errors.find("its GPano metadata says a 100x64 image at 128,32 of a 256x128 "
                                  "panorama, and the image is 128x64"),
              std::string::npos)
        << refused.errors;
    EXPECT_EQ(std::count(refused.errors.begin(), refused.errors.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(path("no.png")));
}

}  // namespace
}  // namespace corvala_test
