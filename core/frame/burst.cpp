// Burst mode of the DSSS synthesiser.
#include "frame/burst.hpp"

#include <cstdlib>

#include "frame/build.hpp"
#include "frame/desc.hpp"

int velm_synth_set_dsss(velm_synth_t* s, const std::uint8_t* acq, std::uint64_t acq_len, std::uint64_t acq_reps,
                        const std::uint8_t* data_code, std::uint64_t data_len, const std::uint8_t* sync,
                        std::uint64_t sync_len, const std::uint8_t* payload, std::uint64_t payload_len, int crc) {
    if (!s || s->wtype != VELM_SYNTH_DSSS) return 0;
    // The description lives on this stack and points at the caller's bits (nothing copied).
    velm_frame_t cfg{};
    cfg.sync.kind = VELM_SEQ_LITERAL;
    cfg.sync.len = sync ? sync_len : 0;
    cfg.sync.bits = sync;
    cfg.payload.kind = VELM_SEQ_LITERAL;
    cfg.payload.len = payload ? payload_len : 0;
    cfg.payload.bits = payload;
    cfg.crc = crc != 0 ? 1u : 0u;
    frame_t desc{};
    frame_map_config(&desc, &cfg);
    if (!acq) acq_len = 0;
    if (!data_code) data_len = 0;
    std::uint64_t F, total;
    if (!frame_dsss_burst_len(&desc, acq_len, acq_reps, data_len, &F, &total)) return -1;
    if ((F != 0 && data_len == 0) || total == 0 || total > SIZE_MAX) return -1;
    auto* chips = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(total)));
    if (!chips) return -1;
    int rc = -1;
    if (frame_dsss_burst(&desc, nullptr, acq, acq_len, acq_reps, data_code, data_len, chips, total) == total)
        rc = velm_synth_set_burst_chips(s, chips, total);
    std::free(chips);
    return rc;
}
