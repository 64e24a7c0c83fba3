// The renderer's mapping between directions and panorama positions, and the change of
// position a change of direction makes, which the filtered lookup sizes its footprints by.
#include <gtest/gtest.h>

#include <cmath>

#include "render/Environment.h"

namespace {

using render::HostVector;
using render::PanoramaPosition;

TEST(PanoramaMapping, PositionsAndDirectionsRoundTrip) {
    const PanoramaPosition positions[] = {
        {0.5, 0.5},    // forward, on the horizon
        {0.75, 0.5},   // right
        {0.25, 0.5},   // left
        {0.001, 0.3},  // just right of the seam, behind
        {0.999, 0.7},  // just left of it
        {0.3, 0.01},   // near the zenith
        {0.8, 0.99},   // near the nadir
    };
    for (const PanoramaPosition& p : positions) {
        SCOPED_TRACE(testing::Message() << p.u << ", " << p.v);
        const HostVector d = render::directionOf(p);
        EXPECT_NEAR(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), 1.0, 1e-6);
        const PanoramaPosition back = render::panoramaPositionOf({d.x * 3, d.y * 3, d.z * 3});
        EXPECT_NEAR(back.u, p.u, 1e-5);
        EXPECT_NEAR(back.v, p.v, 1e-5);
    }
    // The axes land where the layout says.
    const auto at = [](HostVector d) { return render::panoramaPositionOf(d); };
    EXPECT_NEAR(at({0, 0, -1}).u, 0.5, 1e-6);
    EXPECT_NEAR(at({1, 0, 0}).u, 0.75, 1e-6);
    EXPECT_NEAR(at({0, 1, 0}).v, 0.0, 1e-6);
    EXPECT_NEAR(at({0, -1, 0}).v, 1.0, 1e-6);
}

TEST(PanoramaMapping, ChangeOfPositionMatchesFiniteDifferences) {
    const PanoramaPosition positions[] = {{0.5, 0.5}, {0.62, 0.2}, {0.1, 0.85}, {0.9, 0.02}};
    const HostVector changes[] = {
        {1e-4f, 0, 0}, {0, 1e-4f, 0}, {0, 0, 1e-4f}, {3e-5f, -5e-5f, 2e-5f}};
    for (const PanoramaPosition& p : positions) {
        const HostVector n = render::directionOf(p);
        for (const HostVector& c : changes) {
            SCOPED_TRACE(testing::Message()
                         << p.u << ", " << p.v << " by " << c.x << ", " << c.y << ", " << c.z);
            const PanoramaPosition predicted = render::panoramaChangeOf(n, c);
            const PanoramaPosition ahead =
                render::panoramaPositionOf({n.x + c.x, n.y + c.y, n.z + c.z});
            const PanoramaPosition behind =
                render::panoramaPositionOf({n.x - c.x, n.y - c.y, n.z - c.z});
            const double scale = 1e-4;  // of the change: the tolerance is relative to it
            EXPECT_NEAR(predicted.u, (ahead.u - behind.u) / 2, 0.02 * scale);
            EXPECT_NEAR(predicted.v, (ahead.v - behind.v) / 2, 0.02 * scale);
        }
    }
}

}  // namespace
