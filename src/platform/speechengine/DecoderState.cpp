/*
 * Sets up a decoder state with no history and returns it to that; empty vectors mark it fresh, and
 * reset() keeps the layer count.
 */
#include "platform/speechengine/DecoderState.h"

#include "platform/speechengine/SpeechEngineError.h"

namespace murmly {

DecoderState::DecoderState(std::size_t layers) : layerCount(layers) {
  if (layers == 0) throw SpeechEngineError("A decoder state needs at least one layer");
}

void DecoderState::reset() {
  hidden.clear();
  cell.clear();
  predictorOutput.clear();
  timeOvershoot = 0;
  symbolsAtFrame = 0;
  lastEmitFrame = -1;
}

}  // namespace murmly
