// The ICC colour profile a photo embeds, carried from the file it was opened from into every file written from it.
// The pixels are never converted: a wide-gamut photo keeps its numbers and its profile, so colour-managed viewers
// show the same colours before and after an erase. A damaged profile is dropped (the photo opens without one),
// never a failure. Kept to C++20: the decoders, built alone for fuzzing with the release's clang, use it.
//
//     std::vector<std::uint8_t> profile = app::worker::checked_icc_profile(bytes_from_the_file);  // empty: none or damaged
//     if (app::worker::icc_profile_fits(profile, 3)) { write_it_into_the_rgb_output(profile); }
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t, std::uint32_t
#include <span>     // std::span
#include <vector>   // std::vector

namespace app::worker {

// The largest profile kept: what a JPEG can carry, 255 APP2 segments of 65519 bytes (real ones are far smaller).
inline constexpr std::size_t max_icc_profile_bytes = std::size_t{255} * 65519;

// The bytes, when they hold a whole profile: the size its header declares, the 'acsp' signature, and a tag table
// whose tags all lie within it, at most max_icc_profile_bytes. Empty otherwise.
[[nodiscard]] std::vector<std::uint8_t> checked_icc_profile(std::span<const std::uint8_t> bytes);

// The profile that a JPEG's APP2 segments carry, joined and checked as above; `payloads` are the segments' data in
// file order (after the length). A profile segment is "ICC_PROFILE\0", its number (from 1), the count, then its
// piece; other APP2 segments are passed over. Empty when there is none, or when the pieces are damaged: one
// missing or repeated, numbered outside 1 to the count, counts that disagree, or a joined length the header does
// not declare.
[[nodiscard]] std::vector<std::uint8_t> icc_profile_from_jpeg_app2(
    std::span<const std::span<const std::uint8_t>> payloads);

// True when the profile describes pictures of `channels` as written: an RGB profile for 3 (RGB) or 4 (RGBA), a grey
// one for 1. False for an empty profile, so a writer may call it with "no profile".
[[nodiscard]] bool icc_profile_fits(std::span<const std::uint8_t> profile, std::uint32_t channels);

}  // namespace app::worker
