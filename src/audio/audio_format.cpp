/*
 * Finds a block's peak absolute sample, widening before the absolute value so -32768 counts; an
 * empty block gives 0.
 */
#include "audio/audio_format.h"

#include <cstdlib>

namespace halvik {

long long block_level(std::span<const int16_t> block) {
  long long level = 0;
  for (int16_t s : block) {
    long long a = std::llabs(static_cast<long long>(s));
    if (a > level) level = a;
  }
  return level;
}

}  // namespace halvik
