// The filtered lookup's tuning, in one record handed to every lookup, as texture systems pass
// their options: how a footprint is covered with probes, and which level they read.
#pragma once

namespace render {

struct LookupOptions {
    // Probes along a footprint's long axis at most; a longer footprint is read from a coarser
    // level.
    int maxProbes = 16;
    // Rows of probes along it, where it is wider than a pixel of the source.
    int probeRows = 2;
    // Levels from the one whose pixels are as large as the probes' spacing: half a step finer,
    // as the pyramid's box and the bilinear tent together blur more than a pixel's own
    // footprint, and this brings them closer (on a fine grid and a real panorama, against a
    // supersampled reference).
    double levelBias = -0.5;
};

}  // namespace render
