// What the packet handler has found out about the IPv6 addresses it saw last: whether each is
// local and whether it is ignored. A frame's addresses almost always come back in the frames
// that follow (a download is thousands of frames between the same two hosts), so one probe of
// this table usually replaces the lookups in the local, adapter and ignored prefix sets.
#pragma once

#include "monitor/core/MonitorState.h"

#include <array>
#include <cstdint>

namespace tarnwick {

class Ipv6Verdicts {
public:
    static constexpr unsigned kLocal = 1;   // link-local, unique-local, in the local or adapter prefixes
    static constexpr unsigned kIgnored = 2; // in the ignored prefixes

    // Forgets every verdict unless the state's prefix sets and its choice of adapter prefixes are
    // those the verdicts were made under. Called under the counter lock before the frame's lookups,
    // so a list changed in the dialog counts from the next frame on.
    void Follow(const MonitorState &state) noexcept
    {
        const std::uint64_t local = state.Ipv6LocalSet.Stamp();
        const std::uint64_t ignored = state.Ipv6IgnoredSet.Stamp();
        const std::uint64_t adapter = state.Ipv6UseAdapterPrefixes ? state.Ipv6AdapterSet.Stamp() : ~std::uint64_t(0);
        if (((local ^ local_) | (ignored ^ ignored_) | (adapter ^ adapter_)) != 0) [[unlikely]]
            Forget(local, ignored, adapter);
    }

    // The verdict on an address (kLocal | kIgnored bits) under the state's sets; the counter lock
    // is held and Follow has been called for this frame. Never allocates.
    unsigned Of(const MonitorState &state, const Ipv6Address &a) noexcept
    {
        Slot &s = slots_[(a.Hi * 0x9E3779B97F4A7C15ULL + a.Lo * 0xC2B2AE3D27D4EB4FULL) >> (64 - kSlotBits)];
        if (((s.Hi ^ a.Hi) | (s.Lo ^ a.Lo) | (s.Epoch ^ epoch_)) == 0) [[likely]]
            return s.Verdict;
        const unsigned verdict = Decide(state, a);
        s = Slot{a.Hi, a.Lo, epoch_, verdict};
        return verdict;
    }

private:
    // The verdict worked out from the sets, without this table.
    static unsigned Decide(const MonitorState &state, const Ipv6Address &a) noexcept;
    static constexpr int kSlotBits = 9; // 512 slots of 24 bytes
    struct Slot {
        std::uint64_t Hi = 0, Lo = 0;
        std::uint32_t Epoch = 0; // a slot of an older epoch holds nothing
        std::uint32_t Verdict = 0;
    };
    void Forget(std::uint64_t local, std::uint64_t ignored, std::uint64_t adapter) noexcept;

    std::array<Slot, std::size_t(1) << kSlotBits> slots_{};
    std::uint32_t epoch_ = 1;
    // The stamps of the sets the verdicts were made under; none at the start.
    std::uint64_t local_ = ~std::uint64_t(0) - 1, ignored_ = ~std::uint64_t(0) - 1, adapter_ = ~std::uint64_t(0) - 1;
};

} // namespace tarnwick
