// The IPv6 side of the counting: the section [IPv6] of tarnwick.ini, and the edits of its two
// lists, which reach the packet handler the way the IPv4 lists do (the lookup form is built
// outside the counter lock and swapped in under it, so a frame never sees a list half-changed).
#pragma once

#include "monitor/core/MonitorState.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace tarnwick {

class IniFile;

// Replace a whole list (settings load, tests). Entries that are not a prefix are kept in the
// list, as loaded, and never match.
void SetIpv6LocalPrefixes(MonitorState &state, const QStringList &prefixes);
void SetIpv6IgnoredPrefixes(MonitorState &state, const QStringList &prefixes);
// Dialog edits: append a text when the list does not hold it yet (false otherwise), remove at a
// position (nothing when out of range).
bool AddIpv6LocalPrefix(MonitorState &state, const QString &prefix);
bool AddIpv6IgnoredPrefix(MonitorState &state, const QString &prefix);
void RemoveIpv6LocalPrefixAt(MonitorState &state, int index);
void RemoveIpv6IgnoredPrefixAt(MonitorState &state, int index);

// The two choices, under the counter lock.
void SetIpv6Choices(MonitorState &state, bool countIpv6, bool useAdapterPrefixes);

// The capture device's own prefixes (capture thread, when capture starts).
void SetIpv6AdapterPrefixes(MonitorState &state, const std::vector<Ipv6Prefix> &prefixes);

// Reads [IPv6]: "count" and "adapterprefixes" (both on when absent), "localcount" with
// "local0".., "ignoredcount" with "ignored0..". No lock: capture has not started.
void LoadIpv6Settings(MonitorState &state, const IniFile &ini);

// Writes the whole section from the state in one save of the file; `dir` as for LoadSettings.
// Throws IniWriteError when the write is refused.
void SaveIpv6Settings(const MonitorState &state, const QString &dir = QString());

} // namespace tarnwick
