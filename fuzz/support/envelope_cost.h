// Envelopes whose key derivation alone takes seconds: the header asks for more PBKDF2 rounds than
// the writers put, up to the PBKDF2_MAX_ITERATIONS that readers accept (about 27 s under the
// sanitizers at the most). That time is the format's own and bounded, so the archive targets
// pass over such inputs, and a slow input stays a fault of the code.
#pragma once
#include <cstdint>
#include <string_view>

#include "transfer/envelope.h"

namespace mnera::fuzz {

inline bool asks_costly_key_derivation(std::string_view data) {
  if (!is_enveloped(data) || data.size() < ENVELOPE_MAGIC.size() + 4) return false;
  std::uint32_t rounds = 0;
  for (std::size_t i = 0; i < 4; ++i)
    rounds = (rounds << 8) | static_cast<unsigned char>(data[ENVELOPE_MAGIC.size() + i]);
  return rounds > PBKDF2_ITERATIONS && rounds <= PBKDF2_MAX_ITERATIONS;
}

}  // namespace mnera::fuzz
