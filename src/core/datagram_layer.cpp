/*
 * Resolves the layer on each call, a null pointer standing for SDL_net's default.
 */
#include "core/datagram_layer.h"

namespace {

DatagramLayer* LayerInUse = nullptr;

} // namespace

DatagramLayer& datagramLayer()
{
    return LayerInUse != nullptr ? *LayerInUse : sdlDatagramLayer();
}

void useDatagramLayer(DatagramLayer& layer)
{
    LayerInUse = &layer;
}
