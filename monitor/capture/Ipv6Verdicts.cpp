/*
 * Works out verdicts from the prefix sets when the table has none, and makes the stored ones stale
 * when the sets change.
 */
#include "monitor/capture/Ipv6Verdicts.h"

namespace tarnwick {

unsigned Ipv6Verdicts::Decide(const MonitorState &state, const Ipv6Address &a) noexcept
{
    const bool local = IsLinkOrUniqueLocal(a) || state.Ipv6LocalSet.Contains(a) ||
                       (state.Ipv6UseAdapterPrefixes && state.Ipv6AdapterSet.Contains(a));
    return (local ? kLocal : 0U) | (state.Ipv6IgnoredSet.Contains(a) ? kIgnored : 0U);
}

void Ipv6Verdicts::Forget(std::uint64_t local, std::uint64_t ignored, std::uint64_t adapter) noexcept
{
    local_ = local;
    ignored_ = ignored;
    adapter_ = adapter;
    // Raising the epoch outdates every slot without touching the array; 0 is skipped because empty
    // slots carry it.
    if (++epoch_ == 0) { // after four thousand million changes: clear the slots for real
        slots_.fill(Slot{});
        epoch_ = 1;
    }
}

} // namespace tarnwick
