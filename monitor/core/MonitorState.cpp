#include "monitor/core/MonitorState.h"

namespace tarnwick {

void MonitorState::SetLanIps(const QStringList &ips)
{
    std::lock_guard lock(CounterLock);
    LanIps = ips;
    LanSet.Assign(LanIps);
}

void MonitorState::SetIgnoredIps(const QStringList &ips)
{
    std::lock_guard lock(CounterLock);
    IgnoredIps = ips;
    IgnoredSet.Assign(IgnoredIps);
}

bool MonitorState::AddLanIp(const QString &ip)
{
    std::lock_guard lock(CounterLock);
    if (LanIps.contains(ip)) return false;
    LanIps.append(ip);
    LanSet.Assign(LanIps);
    return true;
}

bool MonitorState::AddIgnoredIp(const QString &ip)
{
    std::lock_guard lock(CounterLock);
    if (IgnoredIps.contains(ip)) return false;
    IgnoredIps.append(ip);
    IgnoredSet.Assign(IgnoredIps);
    return true;
}

void MonitorState::RemoveLanIpAt(int index)
{
    std::lock_guard lock(CounterLock);
    if (index < 0 || index >= LanIps.size()) return;
    LanIps.removeAt(index);
    LanSet.Assign(LanIps);
}

void MonitorState::RemoveIgnoredIpAt(int index)
{
    std::lock_guard lock(CounterLock);
    if (index < 0 || index >= IgnoredIps.size()) return;
    IgnoredIps.removeAt(index);
    IgnoredSet.Assign(IgnoredIps);
}

} // namespace tarnwick
