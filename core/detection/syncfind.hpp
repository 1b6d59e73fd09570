// The sync-marker finder.
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Sync-marker finder over unpacked bits (only bit 0 of each byte counts), either polarity.
struct syncfinder_t {
    std::uint8_t* bits;    // marker, one bit (0/1) per element
    std::size_t nbits;     // marker length, >= 1
    std::uint64_t* words;  // the marker packed 64 bits per word, bit j of word k = bits[64k + j]
    std::size_t nwords;    // ceil(nbits / 64)
};

struct synchit_t {
    std::int32_t found;     // 1 when a marker was found; all fields are 0 otherwise
    std::uint64_t offset;   // bit index where the marker starts
    std::int32_t inverted;  // 1 when the stream is complemented at that offset
    std::uint32_t errors;   // Hamming distance in the polarity reported
};

// NULL for an empty or missing marker, or when memory cannot be had.
syncfinder_t* syncfinder_create(const std::uint8_t* marker, std::size_t n);
void syncfinder_destroy(syncfinder_t* s);
std::size_t syncfinder_nbits(const syncfinder_t* s);
// First offset whose distance to the marker, or to its complement, is <= max_errors.
synchit_t syncfinder_find(const syncfinder_t* s, const std::uint8_t* stream, std::size_t len,
                          std::uint32_t max_errors);
// False-alarm probability of one offset at tolerance max_errors (both polarities).
double syncfinder_pfa(const syncfinder_t* s, std::uint32_t max_errors);
// Largest tolerance whose false-frame probability over window_bits offsets stays <= pfa.
std::int32_t syncfinder_max_errors_for(const syncfinder_t* s, std::uint64_t window_bits,
                                       double pfa);
