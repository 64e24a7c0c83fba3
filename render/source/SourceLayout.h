// What a source image is a picture of: its projection, where that lies in the image (circles,
// faces, the part of the sphere it covers), and how it is turned. From that, where a
// direction falls in the image's pixels and how far a footprint reaches there. No pixels here.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "render/base/HostContext.h"
#include "render/source/SourceProjections.h"

namespace render {

enum class SourceProjection { Equirect, Fisheye, DualFisheye, Cube, Eac };

// Each projection's name, as the command line and messages give it, in the order listed.
struct SourceProjectionName {
    const char* name;
    SourceProjection projection;
};
inline constexpr SourceProjectionName sourceProjectionNames[] = {
    {"equirect", SourceProjection::Equirect},
    {"fisheye", SourceProjection::Fisheye},
    {"dual-fisheye", SourceProjection::DualFisheye},
    {"cube", SourceProjection::Cube},
    {"eac", SourceProjection::Eac},
};

// An equi-angular cube map's strip as ffmpeg's v360 writes it: left, front and right on the
// top row, upright; down, back and up below, each turned; a border of 2 pixels round each row.
inline constexpr std::array<CubeFace, cubeFaces> eacFaceOrder = {
    CubeFace::Left, CubeFace::Front, CubeFace::Right, CubeFace::Down, CubeFace::Back, CubeFace::Up};
inline constexpr std::array<int, cubeFaces> eacFaceTurns = {0, 0, 0, 3, 1, 3};
inline constexpr int eacBorder = 2;

// A fisheye's image circle, in the image's pixels from its top-left corner (y down); a value
// that is not a number takes the default. roll turns the lens about its axis, in degrees, as
// --roll turns the camera.
struct LensCircle {
    double x = NAN;
    double y = NAN;
    double radius = NAN;
    double roll = 0.0;
};

// A cube's faces named in a file name: "{face}" becomes each face's name.
constexpr const char* faceToken = "{face}";

struct SourceSettings {
    SourceProjection projection = SourceProjection::Equirect;
    // Degrees; zero takes the default: 180 for a fisheye, 190 for a dual fisheye.
    double field = 0.0;
    FisheyeLens lens = FisheyeLens::Equidistant;
    // The fisheye, or a dual fisheye's front lens (the left circle); its back lens (the right).
    LensCircle circles[2];
    // The part of the sphere an equirectangular image covers: longitudes of its left and right
    // edges, latitudes of its bottom and top edges, in degrees.
    double longitudes[2] = {-180.0, 180.0};
    double latitudes[2] = {-90.0, 90.0};
    // Whether those were given: else a panorama's own metadata may say them.
    bool rangeGiven = false;
    // A cube strip's faces place by place, row by row, and the quarter turns clockwise with
    // which each place's face is stored: by default as ffmpeg's v360 writes them.
    std::array<CubeFace, cubeFaces> faceOrder = {CubeFace::Right, CubeFace::Left,  CubeFace::Up,
                                                 CubeFace::Down,  CubeFace::Front, CubeFace::Back};
    std::array<int, cubeFaces> faceTurns = {0, 0, 0, 0, 0, 0};
    // What {face} becomes for each face (right, left, up, down, front, back), for six files.
    std::array<std::string, cubeFaces> faceNames = {"right", "left", "up", "down", "front", "back"};
    // How the source is turned, in degrees, as --yaw, --pitch and --roll turn the camera: a
    // source filmed with the camera turned so reads back in place with the same values.
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;

    double fieldOrDefault() const;
    bool turned() const { return yaw != 0.0f || pitch != 0.0f || roll != 0.0f; }
};

// A cube given as six files: a name with {face} in it.
bool namesSixFiles(const SourceSettings& settings, const std::string& name);
// The file of one face.
std::string faceFileName(const SourceSettings& settings, const std::string& name, CubeFace face);

// A tile's image circle at one of its levels, in that level's pixels (a level's sides may
// round unevenly, so the circle may be a hair elliptic there).
struct LevelCircle {
    double x, y;            // centre
    double xScale, yScale;  // 1 / the radii
    bool holds(int column, int row) const {
        const double dx = (column + 0.5 - x) * xScale, dy = (row + 0.5 - y) * yScale;
        return dx * dx + dy * dy <= 1.0;
    }
    // The columns [first, end) of a row, of width, that it holds.
    void columnsInside(int row, int width, int& first, int& end) const;
};

// What lies past a tile's edges, for a lookup.
enum class TileWrap {
    // The whole sphere: columns wrap round, and past a pole lies the far side of it, half a
    // turn round. Nothing is outside.
    Sphere,
    // A whole turn of longitudes but not all latitudes: columns wrap round, rows stop.
    Columns,
    // Nothing lies past the edges (or past the image circle, if the tile has one).
    Clamp,
    // A cube's face: past an edge lies the face that goes on from there.
    Faces,
};

// A rectangle of the image with a pyramid of its own: the whole image, a dual fisheye's half,
// a cube's face. Nothing is filtered across a tile's edges.
struct Tile {
    int x = 0, y = 0, width = 0, height = 0;
    // The image circle of a fisheye tile, in the tile's pixels: texels whose centre lies
    // outside it are not part of the picture. No circle: radius 0.
    double circleX = 0.0, circleY = 0.0, circleRadius = 0.0;
    TileWrap wrap = TileWrap::Clamp;

    bool hasCircle() const { return circleRadius > 0.0; }
    // The circle at a level of width x height pixels; none for a tile without one.
    std::optional<LevelCircle> circleAt(int width, int height) const;
};

// Where a direction falls: a tile, the position in its pixels, and its share (a dual
// fisheye's two lenses share their overlap).
struct Spot {
    int tile = 0;
    double x = 0.0, y = 0.0;
    float share = 1.0f;
    // The view's own frame: the lens's direction, or the cube face (internal).
    int view = 0;
    HostVector direction{};
};

// A direction of unit length, as the layout and the lookup find it.
inline HostVector unitOf(const HostVector& d) {
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / length, d.y / length, d.z / length};
}

class SourceLayout {
  public:
    SourceLayout() = default;
    // Throws RenderError if the image cannot hold the projection (a strip that is no layout
    // of six square faces).
    SourceLayout(const SourceSettings& settings, int width, int height);

    SourceProjection projection() const { return projection_; }
    const std::vector<Tile>& tiles() const { return tiles_; }

    // A direction from the world into the source's frame.
    bool turned() const { return turned_; }
    HostVector toSource(const HostVector& world) const { return turn_.applyInverse(world); }

    // Where a direction (in the source's frame, of any length) falls: none outside what the
    // source covers, two where a dual fisheye's lenses overlap. With directions, each spot's
    // direction, of unit length, for changesAt (which a bilinear tap does without).
    int spotsOf(const HostVector& direction, Spot spots[2], bool directions = true) const;
    // The one spot of a layout that is the whole sphere, as spotsOf gives it.
    // (Its position comes from the direction as given, a range's from the unit one: each as it
    // was first rendered, so that renders stay the same to the last bit.)
    Spot sphereSpot(const HostVector& direction, bool directions) const {
        const PlanePosition p = equirectPositionOf(direction);
        return Spot{0,
                    p.x * tiles_[0].width,
                    p.y * tiles_[0].height,
                    1.0f,
                    0,
                    directions ? unitOf(direction) : HostVector{}};
    }
    // Where a direction from the world falls in the whole image's pixels (0 the first pixel's
    // centre, as OpenCV counts): where most of it reads where a dual fisheye's lenses overlap;
    // false outside what the source covers.
    bool imagePositionOf(const HostVector& world, PlanePosition& pixel) const;
    // How a spot moves, in its tile's pixels, with each of two small changes of its direction.
    void changesAt(const Spot& spot, const HostVector& first, const HostVector& second,
                   PlanePosition moves[2]) const;
    // The same on a layout that is the whole sphere.
    void sphereChanges(const Spot& spot, const HostVector& first, const HostVector& second,
                       PlanePosition moves[2]) const {
        const Tile& tile = tiles_[0];
        const PlanePosition x = equirectChangeOf(spot.direction, first);
        const PlanePosition y = equirectChangeOf(spot.direction, second);
        // No axis is longer than a turn round.
        moves[0] = {std::clamp(x.x, -1.0, 1.0) * tile.width, x.y * tile.height};
        moves[1] = {std::clamp(y.x, -1.0, 1.0) * tile.width, y.y * tile.height};
    }
    // Whether a probe's position lies on its tile, wrapped round or carried over onto the face
    // that shows it where its tile's wrap says so; false where nothing of the picture lies.
    bool placeOnTile(Spot& spot) const {
        return tiles_[size_t(spot.tile)].wrap == TileWrap::Sphere || placeOnEdgedTile(spot);
    }

  private:
    struct Lens {
        Fisheye model;
        Rotation toLens;      // the source's frame into the lens's
        double radius = 0.0;  // pixels
    };
    void layOutEquirect(const SourceSettings& settings, int width, int height);
    void layOutFisheyes(const SourceSettings& settings, int width, int height);
    void layOutCube(const SourceSettings& settings, int width, int height);
    void layOutEac(const SourceSettings& settings, int width, int height);
    void placeFaces(const SourceSettings& settings);
    int spotsOnRange(const HostVector& unit, Spot spots[2]) const;
    int spotsOnFisheyes(const HostVector& unit, Spot spots[2]) const;
    PlanePosition facePixel(int place, double a, double b) const;
    bool placeOnEdgedTile(Spot& spot) const;
    bool carryOver(Spot& spot) const;

    SourceProjection projection_ = SourceProjection::Equirect;
    std::vector<Tile> tiles_;
    bool turned_ = false;
    Rotation turn_{};
    // Equirectangular: the longitudes and latitudes of the edges, degrees.
    double west_ = -180.0, east_ = 180.0, south_ = -90.0, north_ = 90.0;
    // Fisheye: one lens, or the front and back of a dual fisheye.
    Lens lenses_[2];
    double overlap_ = 0.0;  // half the overlap's width, radians
    // Cube: each face's place in the strip, and each place's quarter turns.
    std::array<int, cubeFaces> placeOf_{};
    std::array<int, cubeFaces> turnsAt_{};
    std::array<CubeFace, cubeFaces> faceAt_{};
    bool equiAngular_ = false;
};

}  // namespace render
