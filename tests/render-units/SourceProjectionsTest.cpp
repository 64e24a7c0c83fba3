// The renderer's source projections as pure pairs: direction to position and back, and the
// change of position with direction that footprints are sized by, against finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "render/source/SourceLayout.h"
#include "render/source/SourceProjections.h"

namespace {

using render::CubeFace;
using render::FisheyeLens;
using render::HostVector;
using render::PlanePosition;

// Normalising lets round trips compare with a unit direction; cubeDirectionOf gives a point on the
// face plane, which is not of length one.
HostVector unit(HostVector d) {
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / length, d.y / length, d.z / length};
}

// One projection as the filter sees it: position of a direction (false where it has none),
// direction of a position, and the change.
struct Pair {
    std::string name;
    // Returns false where the direction has no position, as outside a fisheye's field.
    std::function<bool(const HostVector&, PlanePosition&)> position;
    std::function<bool(const PlanePosition&, HostVector&)> direction;
    // Takes a direction and a small change of it, and gives the position's change for that change.
    std::function<PlanePosition(const HostVector&, const HostVector&)> change;
};

std::vector<Pair> pairs() {
    std::vector<Pair> all;
    // Every direction has an equirect position, so both lambdas return true.
    all.push_back({"equirect",
                   [](const HostVector& d, PlanePosition& p) {
                       p = render::equirectPositionOf(d);
                       return true;
                   },
                   [](const PlanePosition& p, HostVector& d) {
                       d = render::equirectDirectionOf(p);
                       return true;
                   },
                   render::equirectChangeOf});
    // Each lens model is used at least once, including a 360° equidistant lens that sees the whole
    // sphere and a 180° orthographic one.
    const std::pair<FisheyeLens, double> lenses[] = {{FisheyeLens::Equidistant, 200.0},
                                                     {FisheyeLens::Equidistant, 360.0},
                                                     {FisheyeLens::Equisolid, 190.0},
                                                     {FisheyeLens::Stereographic, 220.0},
                                                     {FisheyeLens::Orthographic, 180.0}};
    for (const auto& [lens, field] : lenses) {
        // Each lambda captures f by value, so every pair keeps its own lens after the loop.
        const render::Fisheye f = render::fisheyeOf(lens, field);
        all.push_back({"fisheye " + std::to_string(int(lens)) + " " + std::to_string(int(field)),
                       [f](const HostVector& d, PlanePosition& p) {
                           return render::fisheyePositionOf(f, d, p);
                       },
                       [f](const PlanePosition& p, HostVector& d) {
                           return render::fisheyeDirectionOf(f, p, d);
                       },
                       [f](const HostVector& n, const HostVector& c) {
                           return render::fisheyeChangeOf(f, n, c);
                       }});
    }
    // A cube position as a plane position: the face's a and b, offset by face along x.
    all.push_back({"cube",
                   [](const HostVector& d, PlanePosition& p) {
                       const render::CubePosition c = render::cubePositionOf(d);
                       // a and b lie in [-1, 1] on a face, so spacing faces 4 apart keeps them
                       // from overlapping. A step across faces then moves x by more than 1, which
                       // the finite-difference test skips.
                       p = {int(c.face) * 4.0 + c.a, c.b};
                       return true;
                   },
                   [](const PlanePosition& p, HostVector& d) {
                       // Recovers the face: x = 2 × 4 + 0.5 = 8.5 gives floor(10.5 / 4) = 2, and a
                       // = 8.5 - 8 = 0.5.
                       const int face = int(std::floor((p.x + 2.0) / 4.0));
                       d = unit(render::cubeDirectionOf({CubeFace(face), p.x - face * 4.0, p.y}));
                       return true;
                   },
                   [](const HostVector& n, const HostVector& c) {
                       return render::cubeChangeOf(render::cubePositionOf(n).face, n, c);
                   }});
    // The same faces stored equi-angular.
    all.push_back(
        {"eac",
         [](const HostVector& d, PlanePosition& p) {
             const render::CubePosition c = render::cubePositionOf(d);
             // The same cube position, with a and b passed through equiAngularOf before placing.
             p = {int(c.face) * 4.0 + render::equiAngularOf(c.a), render::equiAngularOf(c.b)};
             return true;
         },
         [](const PlanePosition& p, HostVector& d) {
             const int face = int(std::floor((p.x + 2.0) / 4.0));
             d = unit(render::cubeDirectionOf({CubeFace(face),
                                               render::cubeOfEquiAngular(p.x - face * 4.0),
                                               render::cubeOfEquiAngular(p.y)}));
             return true;
         },
         [](const HostVector& n, const HostVector& c) {
             const render::CubePosition at = render::cubePositionOf(n);
             const PlanePosition change = render::cubeChangeOf(at.face, n, c);
             // The stored coordinate is equiAngularOf of the cube one, so the cube's change is
             // scaled by equiAngularChangeAt at that point, following the chain rule.
             return PlanePosition{change.x * render::equiAngularChangeAt(at.a),
                                  change.y * render::equiAngularChangeAt(at.b)};
         }});
    return all;
}

// Directions all over the sphere, near the axes and the diagonals too.
std::vector<HostVector> directions() {
    // Hand-picked cases: forward, just off forward, the axes, near the poles, and near cube
    // corners where three faces meet.
    std::vector<HostVector> all = {
        {0, 0, -1},          {0.001f, 0.0005f, -1}, {1, 0, 0},
        {0, 1, 0.02f},       {0, -1, 0.03f},        {0.3f, 0.2f, 1},
        {-0.7f, 0.7f, 0.1f}, {0.6f, -0.6f, -0.55f}, {0.99f, 0.98f, -0.97f}};
    for (int i = 0; i < 40; ++i) {
        // z falls from 0.975 to -0.975 in steps of 0.05, and the ring radius sqrt(1 - z²) keeps
        // every point on the unit sphere.
        const double z = 1.0 - (i + 0.5) / 20.0, ring = std::sqrt(1.0 - z * z);
        const double turn = i * 2.399963;  // the golden angle
        all.push_back({float(ring * std::cos(turn)), float(ring * std::sin(turn)), float(z)});
    }
    return all;
}

TEST(SourceProjections, DirectionsAndPositionsRoundTrip) {
    for (const Pair& pair : pairs()) {
        int seen = 0;
        for (HostVector d : directions()) {
            d = unit(d);
            SCOPED_TRACE(testing::Message()
                         << pair.name << " at " << d.x << ", " << d.y << ", " << d.z);
            PlanePosition p;
            // The direction is scaled by 3, so a position must not depend on the direction's
            // length.
            if (!pair.position({d.x * 3, d.y * 3, d.z * 3}, p)) {
                continue;  // outside the field of view
            }
            ++seen;
            HostVector back;
            // Every position a projection produced must map back to a direction.
            ASSERT_TRUE(pair.direction(p, back));
            EXPECT_NEAR(back.x, d.x, 2e-5);
            EXPECT_NEAR(back.y, d.y, 2e-5);
            EXPECT_NEAR(back.z, d.z, 2e-5);
        }
        // More than 10 of the 49 directions must be in view, so even the narrowest lens gets
        // checked.
        EXPECT_GT(seen, 10) << pair.name;
    }
}

TEST(SourceProjections, ChangeOfPositionMatchesFiniteDifferences) {
    // Steps of 1e-4 along each axis and one mixed step. Central differences over ±c are halved, so
    // change(n, c) is compared as the change for c itself.
    const HostVector changes[] = {
        {1e-4f, 0, 0}, {0, 1e-4f, 0}, {0, 0, 1e-4f}, {3e-5f, -5e-5f, 2e-5f}};
    for (const Pair& pair : pairs()) {
        for (HostVector n : directions()) {
            n = unit(n);
            PlanePosition at;
            // Away from where the position jumps (the panorama's seam, a cube's edges) or
            // runs off (the poles).
            if (!pair.position(n, at) || std::fabs(n.y) > 0.99f ||
                (pair.name == "equirect" && n.z > 0.9f && std::fabs(n.x) < 0.05f)) {
                continue;
            }
            for (const HostVector& c : changes) {
                PlanePosition ahead, behind;
                if (!pair.position({n.x + c.x, n.y + c.y, n.z + c.z}, ahead) ||
                    !pair.position({n.x - c.x, n.y - c.y, n.z - c.z}, behind) ||
                    std::fabs(ahead.x - behind.x) > 1.0 || std::fabs(ahead.y - behind.y) > 1.0) {
                    continue;  // across the rim, a seam or an edge
                }
                SCOPED_TRACE(testing::Message()
                             << pair.name << " at " << n.x << ", " << n.y << ", " << n.z << " by "
                             << c.x << ", " << c.y << ", " << c.z);
                const PlanePosition predicted = pair.change(n, c);
                // The tolerance is 2% of the larger half-difference, but never below 2e-6. A
                // half-difference of 0.003 allows 6e-5; one of 1e-5 is raised to a scale of 1e-4.
                const double scale = std::max(
                    {1e-4, std::fabs(ahead.x - behind.x) / 2, std::fabs(ahead.y - behind.y) / 2});
                EXPECT_NEAR(predicted.x, (ahead.x - behind.x) / 2, 0.02 * scale);
                EXPECT_NEAR(predicted.y, (ahead.y - behind.y) / 2, 0.02 * scale);
            }
        }
    }
}

TEST(SourceProjections, AxesLandWhereTheConventionsSay) {
    // The panorama: forward in the middle, right three quarters across, up at the top.
    EXPECT_NEAR(render::equirectPositionOf({0, 0, -1}).x, 0.5, 1e-6);
    EXPECT_NEAR(render::equirectPositionOf({1, 0, 0}).x, 0.75, 1e-6);
    EXPECT_NEAR(render::equirectPositionOf({0, 1, 0}).y, 0.0, 1e-6);
    // A fisheye's rim is its field of view, whatever the model.
    for (FisheyeLens lens : {FisheyeLens::Equidistant, FisheyeLens::Equisolid,
                             FisheyeLens::Stereographic, FisheyeLens::Orthographic}) {
        const render::Fisheye f = render::fisheyeOf(lens, 160.0);
        // A 160° field puts the rim 80° off the axis, where the normalised radius must be exactly
        // 1.
        const double rim = 80.0 * M_PI / 180.0;
        PlanePosition p;
        ASSERT_TRUE(
            render::fisheyePositionOf(f, {float(std::sin(rim)), 0.0f, float(-std::cos(rim))}, p));
        EXPECT_NEAR(p.x, 1.0, 1e-6);
        // One degree past the rim, tilted along y this time, must have no position.
        const double past = 81.0 * M_PI / 180.0;
        EXPECT_FALSE(
            render::fisheyePositionOf(f, {0.0f, float(std::sin(past)), float(-std::cos(past))}, p));
    }
    // Cube faces as ffmpeg's v360 lays them out (checked against its output): each face's
    // centre, what is to its right and what is below it.
    struct Face {
        CubeFace face;
        HostVector centre, right, down;
    };
    const Face faces[] = {
        {CubeFace::Right, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
        {CubeFace::Left, {-1, 0, 0}, {0, 0, -1}, {0, -1, 0}},
        {CubeFace::Up, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {CubeFace::Down, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {CubeFace::Front, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}},
        {CubeFace::Back, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}},
    };
    for (const Face& f : faces) {
        // A point on the face's plane at a along right and b along down from its centre.
        const auto at = [&](float a, float b) {
            return render::cubePositionOf({f.centre.x + a * f.right.x + b * f.down.x,
                                           f.centre.y + a * f.right.y + b * f.down.y,
                                           f.centre.z + a * f.right.z + b * f.down.z});
        };
        // Unequal values of opposite sign catch a swapped or flipped axis, which 0.5, 0.5 would
        // not.
        const render::CubePosition p = at(0.5f, -0.25f);
        EXPECT_EQ(int(p.face), int(f.face));
        EXPECT_NEAR(p.a, 0.5, 1e-6);
        EXPECT_NEAR(p.b, -0.25, 1e-6);
    }
}

}  // namespace
