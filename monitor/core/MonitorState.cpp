#include "monitor/core/MonitorState.h"

#include <utility>

namespace tarnwick {

// Only the user-interface thread changes the address lists, so it may read them without the lock;
// the new list and its lookup are built outside the lock, which then only covers the swap, so the
// packet handler never waits for an allocation.
void MonitorState::ReplaceList(QStringList &list, AddressSet &set, QStringList next)
{
    AddressSet nextSet;
    nextSet.Assign(next);
    std::lock_guard lock(CounterLock);
    list = std::move(next);
    set = std::move(nextSet);
}

void MonitorState::SetLanIps(const QStringList &ips) { ReplaceList(LanIps, LanSet, ips); }

void MonitorState::SetIgnoredIps(const QStringList &ips) { ReplaceList(IgnoredIps, IgnoredSet, ips); }

bool MonitorState::AddLanIp(const QString &ip)
{
    if (LanIps.contains(ip)) return false;
    ReplaceList(LanIps, LanSet, LanIps + QStringList{ip});
    return true;
}

bool MonitorState::AddIgnoredIp(const QString &ip)
{
    if (IgnoredIps.contains(ip)) return false;
    ReplaceList(IgnoredIps, IgnoredSet, IgnoredIps + QStringList{ip});
    return true;
}

void MonitorState::RemoveLanIpAt(int index)
{
    if (index < 0 || index >= LanIps.size()) return;
    QStringList next = LanIps;
    next.removeAt(index);
    ReplaceList(LanIps, LanSet, std::move(next));
}

void MonitorState::RemoveIgnoredIpAt(int index)
{
    if (index < 0 || index >= IgnoredIps.size()) return;
    QStringList next = IgnoredIps;
    next.removeAt(index);
    ReplaceList(IgnoredIps, IgnoredSet, std::move(next));
}

} // namespace tarnwick
