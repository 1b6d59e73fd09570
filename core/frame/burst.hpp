// Burst mode of the DSSS synthesiser: an acquisition preamble (a code repeated) followed by
// a frame [sync | payload | CRC-16] whose every bit is spread by a data code, laid out with
// the frame layout and written by frame_dsss_burst.
#pragma once
#include <cstdint>

#include "velm/synth.hpp"

// Replaces the burst of a dsss synthesiser. The frame is the four-field mapping with no
// preamble, the literal sync and payload (bit 0 of each byte) and, when crc is non-zero and
// the payload is not empty, the payload's CRC-16. 0 on success and on a synthesiser of
// another type (nothing done); -1 (the previous burst stays) when frame bits have no data
// code, the burst would be empty, its length does not fit in 64 bits, or memory runs out.
int velm_synth_set_dsss(velm_synth_t* s, const std::uint8_t* acq, std::uint64_t acq_len, std::uint64_t acq_reps,
                        const std::uint8_t* data_code, std::uint64_t data_len, const std::uint8_t* sync,
                        std::uint64_t sync_len, const std::uint8_t* payload, std::uint64_t payload_len, int crc);
