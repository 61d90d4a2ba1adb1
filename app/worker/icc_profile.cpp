// ICC profiles: the checks that keep a damaged profile out of the files we write, and the joining of JPEG's APP2
// pieces.
#include "app/worker/icc_profile.h"

#include <algorithm>  // std::equal
#include <cstring>    // std::memcmp

namespace app::worker {

namespace {

// The fixed header, then the tag count; each entry of the tag table is a signature, an offset and a size.
constexpr std::size_t header_bytes    = 128;
constexpr std::size_t tag_entry_bytes = 12;

std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           std::uint32_t{bytes[at + 3]};
}

bool has_signature(std::span<const std::uint8_t> bytes, std::size_t at, const char (&signature)[5]) {
    return bytes.size() >= at + 4 && std::memcmp(bytes.data() + at, signature, 4) == 0;
}

bool is_whole_profile(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < header_bytes + 4 || bytes.size() > max_icc_profile_bytes) {
        return false;
    }
    if (read_be32(bytes, 0) != bytes.size() || !has_signature(bytes, 36, "acsp")) {
        return false;
    }
    const std::uint64_t n_tags = read_be32(bytes, header_bytes);
    if (header_bytes + 4 + n_tags * tag_entry_bytes > bytes.size()) {
        return false;
    }
    for (std::size_t k = 0; k < n_tags; ++k) {
        const std::size_t   entry  = header_bytes + 4 + k * tag_entry_bytes;
        const std::uint64_t offset = read_be32(bytes, entry + 4);
        const std::uint64_t size   = read_be32(bytes, entry + 8);
        if (offset + size > bytes.size()) {
            return false;
        }
    }
    return true;
}

constexpr std::uint8_t icc_app2_name[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
// The name, the piece's number and the count.
constexpr std::size_t icc_app2_prefix = sizeof(icc_app2_name) + 2;

bool is_icc_app2(std::span<const std::uint8_t> payload) {
    return payload.size() >= sizeof(icc_app2_name) &&
           std::equal(std::begin(icc_app2_name), std::end(icc_app2_name), payload.begin());
}

}  // namespace

std::vector<std::uint8_t> checked_icc_profile(std::span<const std::uint8_t> bytes) {
    if (!is_whole_profile(bytes)) {
        return {};
    }
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> icc_profile_from_jpeg_app2(std::span<const std::span<const std::uint8_t>> payloads) {
    // The pieces by number (index 0 unused); the count is the first piece's, and every other must agree.
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t                                n_seen = 0;
    for (const auto & payload : payloads) {
        if (!is_icc_app2(payload)) {
            continue;
        }
        if (payload.size() < icc_app2_prefix) {
            return {};
        }
        const std::size_t number = payload[sizeof(icc_app2_name)];
        const std::size_t count  = payload[sizeof(icc_app2_name) + 1];
        if (pieces.empty()) {
            pieces.resize(count + 1);
        }
        if (count + 1 != pieces.size() || number == 0 || number > count || !pieces[number].empty() ||
            payload.size() == icc_app2_prefix) {
            return {};
        }
        pieces[number] = payload.subspan(icc_app2_prefix);
        ++n_seen;
    }
    if (n_seen == 0 || n_seen + 1 != pieces.size()) {
        return {};
    }
    std::size_t total = 0;
    for (const auto & piece : pieces) {
        total += piece.size();
    }
    if (total > max_icc_profile_bytes) {
        return {};
    }
    std::vector<std::uint8_t> joined;
    joined.reserve(total);
    for (const auto & piece : pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    if (!is_whole_profile(joined)) {
        return {};
    }
    return joined;
}

bool icc_profile_fits(std::span<const std::uint8_t> profile, std::uint32_t channels) {
    if (profile.size() < header_bytes) {
        return false;
    }
    // The header's data colour space.
    if (channels == 3 || channels == 4) {
        return has_signature(profile, 16, "RGB ");
    }
    return channels == 1 && has_signature(profile, 16, "GRAY");
}

}  // namespace app::worker
