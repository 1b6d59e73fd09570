// The receive side: undoing a description's stages over one received frame (hard bits,
// past inner decoding and frame synchronisation) in reverse application order, handing
// back the corrected frame (frame_deframe, verdict in the object's rx_* counters) or the
// verdict alone (frame_check, which only reads the object).
#pragma once
#include <cstdint>

#include "frame/desc.hpp"
#include "frame/stage.hpp"

struct frame_rx_report_t {
    frame_stage_result_t result[VELM_FRAME_MAX_STAGES];  // by stage index
    std::uint32_t stages;   // the description's n_stages
    std::uint32_t checked;  // stages whose undo kernel ran
};

struct frame_check_t {
    std::int32_t passed;     // 1: every check good; 0: any was not, or nothing was checked
    std::uint32_t stages;    // stages in the description
    std::uint32_t checked;   // stages reversed here
    std::uint32_t units;     // checks performed
    std::uint32_t ok;        // checks that came out good, clean or repaired
    std::uint32_t corrected; // checks that needed and received repair
    std::uint32_t symbols;   // symbol errors repaired
};

// Undoes the stages over bits (one frame of frame_bits bits) in place. 1 passed, 0 failed,
// -1 nothing reversed or a kernel refused (no report then). report may be NULL.
int frame_undo_stages(const frame_t* f, const frame_kernels_t* kernels, std::uint8_t* bits,
                      frame_rx_report_t* report);
// Copies the first frame_bits bits of rx to out, undoes the stages there and sets the
// rx_* counters. Returns the bits written: the frame length, or 0 (unbuilt, capture or
// room too short).
std::uint64_t frame_deframe(frame_t* f, const std::uint8_t* rx, std::uint64_t rx_len, std::uint8_t* out,
                            std::uint64_t out_cap);
// The frame length of a built description (rx_len is not looked at); 0 before a build.
std::uint64_t frame_deframe_max_out(const frame_t* f, std::uint64_t rx_len);
// The verdict over the first frame_bits bits of rx, which is not modified. All zero when
// unbuilt, the capture is short, memory runs out or nothing could be undone.
frame_check_t frame_check(const frame_t* f, const std::uint8_t* rx, std::uint64_t rx_len);
