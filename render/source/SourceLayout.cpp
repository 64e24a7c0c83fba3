/*
 * Turns a source's settings and image size into where each direction falls in the image's pixels.
 * The constructor picks one layOut* by projection. It fills tiles_ and that projection's own
 * state: the equirectangular range, the lenses and their overlap, or each cube face's place and
 * quarter turns. spotsOf and changesAt then read that state to give positions and footprints per
 * tile. imagePositionOf gives whole-image pixels. placeOnTile, through placeOnEdgedTile and
 * carryOver, wraps a probe that has left its tile. Tile k is lens k for fisheyes, and place k of
 * the strip for cubes.
 */
#include "render/source/SourceLayout.h"

#include <algorithm>
#include <cmath>

#include "render/base/Error.h"
#include "render/base/Numbers.h"
#include "render/base/Rotation.h"

namespace render {
namespace {

constexpr double degrees = pi / 180.0;

// The shares of a dual fisheye's front lens across the overlap: one where only it sees, none
// where only the back lens does, and between them a smooth step, so that neither lens's rim
// shows as a line.
float smoothStep(double t) {
    // Clamped so the step is flat outside [0, 1]: t 0.25 gives 0.15625, t 0.5 gives 0.5, t 1.5
    // gives 1.
    t = std::clamp(t, 0.0, 1.0);
    return float(t * t * (3.0 - 2.0 * t));
}

}  // namespace

double SourceSettings::fieldOrDefault() const {
    // Any field that is not above zero, negative too, takes the projection's default.
    if (field > 0.0) {
        return field;
    }
    return projection == SourceProjection::DualFisheye ? 190.0 : 180.0;
}

bool namesSixFiles(const SourceSettings& settings, const std::string& name) {
    return settings.projection == SourceProjection::Cube &&
           name.find(faceToken) != std::string::npos;
}

std::string faceFileName(const SourceSettings& settings, const std::string& name, CubeFace face) {
    std::string file = name;
    const std::string token = faceToken;
    // The search goes on after the inserted name, so every {face} is replaced once and a name that
    // holds the token itself is not scanned again; "sky_{face}.png" for the front face becomes
    // "sky_front.png" with the default names.
    for (size_t at = file.find(token); at != std::string::npos; at = file.find(token, at)) {
        file.replace(at, token.size(), settings.faceNames[size_t(face)]);
        at += settings.faceNames[size_t(face)].size();
    }
    return file;
}

void LevelCircle::columnsInside(int row, int width, int& first, int& end) const {
    // The row centre's offset from the circle's centre in radii; outside [-1, 1] the row misses
    // the circle, and the negated test also catches NaN.
    const double dy = (row + 0.5 - y) * yScale;
    first = end = 0;
    if (!(dy * dy <= 1.0)) {
        return;
    }
    // Half the chord at that height, in pixels: for centre (10, 10), radius 10 and row 9, dy is
    // -0.05 and half is about 9.99, giving columns 0 to 19 after the rounding below.
    const double half = std::sqrt(1.0 - dy * dy) / xScale;
    first = int(std::clamp(std::ceil(x - half - 0.5), 0.0, double(width)));
    // Clamped to no less than first, so [first, end) is never negative in size.
    end = int(std::clamp(std::floor(x + half - 0.5) + 1.0, double(first), double(width)));
    // The same columns as holds() takes, to the last bit of rounding.
    while (first < end && !holds(first, row)) {
        // The closed-form bounds may be a column off by rounding; each end is walked inwards while
        // holds() refuses it and outwards while holds() takes the next one.
        ++first;
    }
    while (first > 0 && holds(first - 1, row)) {
        --first;
    }
    while (end > first && !holds(end - 1, row)) {
        --end;
    }
    while (end < width && end > first && holds(end, row)) {
        ++end;
    }
}

std::optional<LevelCircle> Tile::circleAt(int width, int height) const {
    if (!hasCircle()) {
        return std::nullopt;
    }
    // Level pixels per tile pixel: a 1000-pixel tile at a 500-pixel level gives sx 0.5, so a
    // radius of 500 becomes 250 and xScale 1/250.
    const double sx = double(width) / this->width, sy = double(height) / this->height;
    return LevelCircle{circleX * sx, circleY * sy, 1.0 / (circleRadius * sx),
                       1.0 / (circleRadius * sy)};
}

SourceLayout::SourceLayout(const SourceSettings& settings, int width, int height)
    : projection_(settings.projection),
      turned_(settings.turned()),
      turn_(cameraRotation(settings.yaw, settings.pitch, settings.roll)) {
    switch (projection_) {
        case SourceProjection::Equirect:
            layOutEquirect(settings, width, height);
            break;
        case SourceProjection::Fisheye:
        case SourceProjection::DualFisheye:
            layOutFisheyes(settings, width, height);
            break;
        case SourceProjection::Cube:
            layOutCube(settings, width, height);
            break;
        case SourceProjection::Eac:
            layOutEac(settings, width, height);
            break;
    }
}

void SourceLayout::layOutEquirect(const SourceSettings& settings, int width, int height) {
    west_ = settings.longitudes[0];
    east_ = settings.longitudes[1];
    south_ = settings.latitudes[0];
    north_ = settings.latitudes[1];
    Tile tile;
    tile.width = width;
    tile.height = height;
    // A full turn of longitude wraps columns; only with the full -90 to 90 of latitude too is it
    // the whole sphere. A narrower range keeps the Clamp default.
    if (east_ - west_ >= 360.0) {
        tile.wrap = south_ == -90.0 && north_ == 90.0 ? TileWrap::Sphere : TileWrap::Columns;
    }
    tiles_.push_back(tile);
}

void SourceLayout::layOutFisheyes(const SourceSettings& settings, int width, int height) {
    const bool dual = projection_ == SourceProjection::DualFisheye;
    const double field = settings.fieldOrDefault();
    for (int k = 0; k < (dual ? 2 : 1); ++k) {
        Tile tile;
        tile.x = dual ? k * (width / 2) : 0;
        // An odd width gives the back half the extra column: 1001 pixels gives 500 from 0 and 501
        // from 500.
        tile.width = dual ? (k == 0 ? width / 2 : width - width / 2) : width;
        tile.height = height;
        // By default each circle is centred in its part of the image and touches its sides,
        // as the library's fisheye draws it with a radius of 1.
        const double span = dual ? width / 2.0 : double(width);
        const LensCircle& circle = settings.circles[k];
        // Given centres are in the whole image's pixels; default ones are centred in lens k's
        // half, then both are moved into the tile's pixels below.
        const double x = std::isnan(circle.x) ? k * span + span / 2.0 : circle.x;
        const double y = std::isnan(circle.y) ? height / 2.0 : circle.y;
        const double radius = std::isnan(circle.radius) ? span / 2.0 : circle.radius;
        tile.circleX = x - tile.x;
        tile.circleY = y;
        tile.circleRadius = radius;
        tiles_.push_back(tile);
        Lens& lens = lenses_[k];
        lens.model = fisheyeOf(settings.lens, field);
        // The back lens looks the other way: half a turn about the vertical.
        lens.toLens = cameraRotation(k == 1 ? 180.0f : 0.0f, 0.0f, float(circle.roll));
        // The same radius as the tile's circle, scaling the lens model's unit positions to pixels.
        lens.radius = radius;
    }
    // Half the overlap past each lens's hemisphere: a 190° field gives 5°, about 0.087 radians;
    // 180° gives 0 and a hard switch between the lenses.
    overlap_ = dual ? (field / 2.0 - 90.0) * degrees : 0.0;
}

void SourceLayout::layOutCube(const SourceSettings& settings, int width, int height) {
    int columns = 0;  // and six faces in all
    // 3x2 needs 2w = 3h, so 3000x2000 gives side 1000 and place 4 at (1000, 1000); the modulo test
    // turns away widths that do not split evenly.
    if (2 * width == 3 * height) {
        columns = 3;
    } else if (width == 6 * height) {
        columns = 6;
    } else if (height == 6 * width) {
        columns = 1;
    }
    if (columns == 0 || width % columns != 0) {
        throw RenderError(std::to_string(width) + "x" + std::to_string(height) +
                          " is no cube strip of six square faces (3x2, 6x1 or 1x6)");
    }
    const int side = width / columns;
    for (int place = 0; place < cubeFaces; ++place) {
        Tile tile;
        tile.x = (place % columns) * side;
        tile.y = (place / columns) * side;
        tile.width = tile.height = side;
        tile.wrap = TileWrap::Faces;
        tiles_.push_back(tile);
    }
    placeFaces(settings);
}

void SourceLayout::layOutEac(const SourceSettings& settings, int width, int height) {
    // Three faces across within the border, two rows each within its own.
    const int across = width - 2 * eacBorder, down = height / 2 - 2 * eacBorder;
    if (across <= 0 || across % 3 != 0 || height % 2 != 0 || down <= 0) {
        throw RenderError(std::to_string(width) + "x" + std::to_string(height) +
                          " is no equi-angular cube strip (3x2 faces within a border of " +
                          std::to_string(eacBorder) +
                          " pixels: the width less 4 a multiple of 3, the height even)");
    }
    for (int place = 0; place < cubeFaces; ++place) {
        Tile tile;
        tile.x = eacBorder + (place % 3) * (across / 3);
        tile.y = eacBorder + (place / 3) * (height / 2);
        tile.width = across / 3;
        tile.height = down;
        tile.wrap = TileWrap::Faces;
        tiles_.push_back(tile);
    }
    placeFaces(settings);
    equiAngular_ = true;
}

void SourceLayout::placeFaces(const SourceSettings& settings) {
    for (int place = 0; place < cubeFaces; ++place) {
        // faceAt_ maps place to face and placeOf_ maps face to place; spotsOf and carryOver need
        // both ways.
        faceAt_[size_t(place)] = settings.faceOrder[size_t(place)];
        placeOf_[size_t(settings.faceOrder[size_t(place)])] = place;
        // Only the count modulo 4 matters: 5 acts as 1, and -1 as 3.
        turnsAt_[size_t(place)] = settings.faceTurns[size_t(place)] & 3;
    }
}

PlanePosition SourceLayout::facePixel(int place, double a, double b) const {
    // A face stored turned clockwise holds at (a, b) what the face has at (b, -a); so the face's
    // (a, b) is stored at (-b, a), once per turn.
    for (int turn = 0; turn < turnsAt_[size_t(place)]; ++turn) {
        const double stored = -b;
        b = a;
        a = stored;
    }
    const Tile& tile = tiles_[size_t(place)];
    // From the face's [-1, 1] square to the tile's pixels: -1 is the left or top edge, 1 the right
    // or bottom.
    return {(a + 1.0) * 0.5 * tile.width, (b + 1.0) * 0.5 * tile.height};
}

int SourceLayout::spotsOf(const HostVector& direction, Spot spots[2], bool directions) const {
    // The whole sphere skips normalising, as sphereSpot's comment in the header asks.
    if (tiles_[0].wrap == TileWrap::Sphere) {
        spots[0] = sphereSpot(direction, directions);
        return 1;
    }
    const HostVector d = unitOf(direction);
    switch (projection_) {
        case SourceProjection::Equirect:
            return spotsOnRange(d, spots);
        case SourceProjection::Fisheye:
        case SourceProjection::DualFisheye:
            return spotsOnFisheyes(d, spots);
        case SourceProjection::Cube:
        case SourceProjection::Eac: {
            const CubePosition p = cubePositionOf(d);
            const int place = placeOf_[size_t(p.face)];
            const PlanePosition pixel =
                equiAngular_ ? facePixel(place, equiAngularOf(p.a), equiAngularOf(p.b))
                             : facePixel(place, p.a, p.b);
            // A cube direction falls on exactly one face, with its whole share.
            spots[0] = Spot{place, pixel.x, pixel.y, 1.0f, int(p.face), d};
            return 1;
        }
    }
    return 0;
}

int SourceLayout::spotsOnRange(const HostVector& d, Spot spots[2]) const {
    const Tile& tile = tiles_[0];
    const PlanePosition p = equirectPositionOf(d);
    const double latitude = (0.5 - p.y) * 180.0;
    // Wraps the longitude into [west, west + 360); the added 720 keeps fmod's argument positive
    // for usual ranges. With west -90 and east 90, the image's middle gives 0° and lands at half
    // the width, while p.x 0 gives 180° and no spot.
    const double longitude = west_ + std::fmod((p.x - 0.5) * 360.0 - west_ + 720.0, 360.0);
    if (longitude > east_ || latitude > north_ || latitude < south_) {
        return 0;
    }
    spots[0] = Spot{0,
                    (longitude - west_) / (east_ - west_) * tile.width,
                    (north_ - latitude) / (north_ - south_) * tile.height,
                    1.0f,
                    0,
                    d};
    return 1;
}

int SourceLayout::spotsOnFisheyes(const HostVector& d, Spot spots[2]) const {
    const bool dual = projection_ == SourceProjection::DualFisheye;
    float shares[2] = {1.0f, 0.0f};
    if (dual) {
        // The angle from the front lens's axis alone decides both shares.
        const double fromFront = fisheyeAngleOf(lenses_[0].toLens.applyInverse(d));
        shares[0] = overlap_ > 0.0
                        ? smoothStep((pi / 2.0 + overlap_ - fromFront) / (2.0 * overlap_))
                        : (fromFront <= pi / 2.0 ? 1.0f : 0.0f);
        shares[1] = 1.0f - shares[0];
    }
    int found = 0;
    float total = 0.0f;
    for (int k = 0; k < (dual ? 2 : 1); ++k) {
        if (shares[k] <= 0.0f) {
            continue;
        }
        const Lens& lens = lenses_[k];
        const HostVector inLens = lens.toLens.applyInverse(d);
        PlanePosition p;
        if (!fisheyePositionOf(lens.model, inLens, p)) {
            continue;
        }
        const Tile& tile = tiles_[size_t(k)];
        const double x = tile.circleX + lens.radius * p.x;
        // The lens model's y points up and pixel rows run down.
        const double y = tile.circleY - lens.radius * p.y;
        // (A circle larger than its image, as a full-frame fisheye's, is cut off.)
        if (!(x >= 0.0 && x <= tile.width && y >= 0.0 && y <= tile.height)) {
            continue;
        }
        spots[found++] = Spot{k, x, y, shares[k], k, inLens};
        total += shares[k];
    }
    for (int i = 0; i < found; ++i) {
        // Shares are scaled to sum to one over the spots found: a 0.7 and 0.3 split whose back
        // spot fell off its tile leaves the front alone with 1. With none found, total is never
        // divided by.
        spots[i].share /= total;
    }
    return found;
}

void SourceLayout::changesAt(const Spot& spot, const HostVector& first, const HostVector& second,
                             PlanePosition moves[2]) const {
    const Tile& tile = tiles_[size_t(spot.tile)];
    if (tile.wrap == TileWrap::Sphere) {
        sphereChanges(spot, first, second, moves);
        return;
    }
    const HostVector changes[2] = {first, second};
    switch (projection_) {
        case SourceProjection::Equirect:
            for (int k = 0; k < 2; ++k) {
                const PlanePosition c = equirectChangeOf(spot.direction, changes[k]);
                // equirectChangeOf's units are a whole turn and a half turn, stretched by how much
                // of them the range covers.
                moves[k] = {c.x * 360.0 / (east_ - west_) * tile.width,
                            c.y * 180.0 / (north_ - south_) * tile.height};
            }
            return;
        case SourceProjection::Fisheye:
        case SourceProjection::DualFisheye: {
            const Lens& lens = lenses_[spot.view];
            const PositionChange change = fisheyeChangeAt(lens.model, spot.direction);
            for (int k = 0; k < 2; ++k) {
                const PlanePosition c = change.of(lens.toLens.applyInverse(changes[k]));
                // The change is taken in the lens's frame, like the position, and its y negated
                // for the same reason.
                moves[k] = {lens.radius * c.x, -lens.radius * c.y};
            }
            return;
        }
        case SourceProjection::Cube:
        case SourceProjection::Eac: {
            // Turned as positions are, about the face's centre; an equi-angular face's steps
            // shrink towards its edges.
            const PlanePosition centre = facePixel(spot.tile, 0.0, 0.0);
            double stretchA = 1.0, stretchB = 1.0;
            if (equiAngular_) {
                const CubePosition p = cubePositionOf(spot.direction);
                stretchA = equiAngularChangeAt(p.a);
                stretchB = equiAngularChangeAt(p.b);
            }
            for (int k = 0; k < 2; ++k) {
                const PlanePosition c =
                    cubeChangeOf(CubeFace(spot.view), spot.direction, changes[k]);
                const PlanePosition moved = facePixel(spot.tile, c.x * stretchA, c.y * stretchB);
                // facePixel is affine, so the difference of two of its points is the move turned
                // and scaled as positions are.
                moves[k] = {moved.x - centre.x, moved.y - centre.y};
            }
            return;
        }
    }
}

bool SourceLayout::imagePositionOf(const HostVector& world, PlanePosition& pixel) const {
    const HostVector direction = turned_ ? toSource(world) : world;
    Spot spots[2];
    int count = 1;
    if (tiles_[0].wrap == TileWrap::Sphere) {
        spots[0] = sphereSpot(direction, false);
    } else {
        count = spotsOf(direction, spots, false);
    }
    if (count == 0) {
        return false;
    }
    // The larger share wins; on a tie, or with a single spot, the first is taken.
    const Spot& spot = count == 2 && spots[1].share > spots[0].share ? spots[1] : spots[0];
    const Tile& tile = tiles_[size_t(spot.tile)];
    // Adds the tile's place in the image, and shifts half a pixel so 0 is the first pixel's
    // centre.
    pixel = {tile.x + spot.x - 0.5, tile.y + spot.y - 0.5};
    return true;
}

bool SourceLayout::placeOnEdgedTile(Spot& spot) const {
    const Tile& tile = tiles_[size_t(spot.tile)];
    const bool onTile =
        (tile.wrap == TileWrap::Columns || (spot.x >= 0.0 && spot.x <= tile.width)) &&
        spot.y >= 0.0 && spot.y <= tile.height;
    // Clamp tiles fail off their edges; off a face's edge carryOver always finds a face.
    return onTile || (tile.wrap == TileWrap::Faces && carryOver(spot));
}

bool SourceLayout::carryOver(Spot& spot) const {
    // Back from the stored position to the face's own, along the face's plane to the
    // direction there, and onto the face that direction falls on.
    const Tile& tile = tiles_[size_t(spot.tile)];
    // Stored pixels back to [-1, 1]; past an edge the values leave that range, and the plane point
    // they give lies over the next face.
    double a = 2.0 * spot.x / tile.width - 1.0, b = 2.0 * spot.y / tile.height - 1.0;
    for (int turn = 0; turn < turnsAt_[size_t(spot.tile)]; ++turn) {
        // Undoes facePixel's turn: this maps (a, b) to (b, -a), facePixel's (a, b) to (-b, a).
        const double face = b;
        b = -a;
        a = face;
    }
    if (equiAngular_) {
        a = cubeOfEquiAngular(a);
        b = cubeOfEquiAngular(b);
    }
    const HostVector d = cubeDirectionOf({faceAt_[size_t(spot.tile)], a, b});
    const CubePosition p = cubePositionOf(d);
    const int place = placeOf_[size_t(p.face)];
    const PlanePosition pixel = equiAngular_
                                    ? facePixel(place, equiAngularOf(p.a), equiAngularOf(p.b))
                                    : facePixel(place, p.a, p.b);
    spot.tile = place;
    spot.view = int(p.face);
    spot.x = pixel.x;
    spot.y = pixel.y;
    return true;
}

}  // namespace render
