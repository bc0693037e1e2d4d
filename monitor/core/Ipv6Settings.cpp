/*
 * Keeps the user's IPv6 prefix lists, the lookup sets built from them and two flags in the monitor
 * state, and moves the lists and flags to and from the settings file. Setting, adding, removing
 * and loading list entries all end in Replace, which swaps a list and its set together under
 * CounterLock, so a thread holding that lock finds the two in step. The adapter's prefixes have a
 * set but no text list, and are not saved.
 */
#include "monitor/core/Ipv6Settings.h"

#include "monitor/core/SettingsValues.h"

#include "monitor/core/Core.h"
#include "monitor/core/Settings.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

// Texts that do not parse are left out of the set but stay in the caller's list, so a position in
// the list says nothing about the set.
PrefixSet BuildSet(const QStringList &texts)
{
    std::vector<Ipv6Prefix> prefixes;
    prefixes.reserve(texts.size());
    for (const QString &t : texts)
        if (auto p = ParseIpv6Prefix(t)) prefixes.push_back(*p);
    PrefixSet set;
    set.Assign(prefixes);
    return set;
}

// Only the user-interface thread changes the lists, so it reads them without the lock; the lock
// covers the swap alone.
void Replace(MonitorState &state, QStringList &list, PrefixSet &set, QStringList next)
{
    // Built before the lock is taken, so that other users of CounterLock wait only for two moves
    // and not for the parsing and table building. It also has to come before next is moved from.
    PrefixSet nextSet = BuildSet(next);
    std::lock_guard lock(state.CounterLock);
    list = std::move(next);
    set = std::move(nextSet);
}

bool Add(MonitorState &state, QStringList &list, PrefixSet &set, const QString &prefix)
{
    // Compares the texts exactly: "2001:DB8::/32" and "2001:db8::/32" count as two entries.
    // Passing the text from FormatIpv6Prefix lets duplicates be found.
    if (list.contains(prefix)) return false;
    Replace(state, list, set, list + QStringList{prefix});
    return true;
}

void RemoveAt(MonitorState &state, QStringList &list, PrefixSet &set, int index)
{
    if (index < 0 || index >= list.size()) return;
    // Edits a copy, since the list in the state may change only inside Replace, together with its
    // set.
    QStringList next = list;
    next.removeAt(index);
    Replace(state, list, set, std::move(next));
}

// Entries that are missing or empty are left out.
QStringList ReadList(const IniFile &ini, Key count, Key entries)
{
    // The count comes from a file that can be edited by hand; a negative one reads nothing, and a
    // huge one stops at kMaxAddressEntries.
    const int n = std::clamp(ReadInteger(ini, count), 0, kMaxAddressEntries);
    const QString section = SectionOf(entries);
    QStringList list;
    for (int i = 0; i < n; ++i) {
        const QString entry = ini.ReadString(section, EntryName(entries, i), QString()).trimmed();
        if (!entry.isEmpty()) list.append(entry);
    }
    return list;
}

} // namespace

void SetIpv6LocalPrefixes(MonitorState &state, const QStringList &prefixes)
{
    Replace(state, state.Ipv6LocalPrefixes, state.Ipv6LocalSet, prefixes);
}

void SetIpv6IgnoredPrefixes(MonitorState &state, const QStringList &prefixes)
{
    Replace(state, state.Ipv6IgnoredPrefixes, state.Ipv6IgnoredSet, prefixes);
}

bool AddIpv6LocalPrefix(MonitorState &state, const QString &prefix)
{
    return Add(state, state.Ipv6LocalPrefixes, state.Ipv6LocalSet, prefix);
}

bool AddIpv6IgnoredPrefix(MonitorState &state, const QString &prefix)
{
    return Add(state, state.Ipv6IgnoredPrefixes, state.Ipv6IgnoredSet, prefix);
}

void RemoveIpv6LocalPrefixAt(MonitorState &state, int index)
{
    RemoveAt(state, state.Ipv6LocalPrefixes, state.Ipv6LocalSet, index);
}

void RemoveIpv6IgnoredPrefixAt(MonitorState &state, int index)
{
    RemoveAt(state, state.Ipv6IgnoredPrefixes, state.Ipv6IgnoredSet, index);
}

void SetIpv6Choices(MonitorState &state, bool countIpv6, bool useAdapterPrefixes)
{
    // One lock for both flags, so that a reader holding it never sees one new and one old.
    std::lock_guard lock(state.CounterLock);
    state.CountIpv6 = countIpv6;
    state.Ipv6UseAdapterPrefixes = useAdapterPrefixes;
}

void SetIpv6AdapterPrefixes(MonitorState &state, const std::vector<Ipv6Prefix> &prefixes)
{
    PrefixSet set;
    set.Assign(prefixes);
    std::lock_guard lock(state.CounterLock);
    state.Ipv6AdapterSet = std::move(set);
}

void LoadIpv6Settings(MonitorState &state, const IniFile &ini)
{
    const SectionValues values(ini, SectionOf(Key::Ipv6Count));
    state.CountIpv6 = values.Flag(Key::Ipv6Count);
    state.Ipv6UseAdapterPrefixes = values.Flag(Key::Ipv6AdapterPrefixes);
    // Goes through the setter so that the set is rebuilt too; a file without entries empties both
    // list and set.
    SetIpv6LocalPrefixes(state, ReadList(ini, Key::Ipv6LocalCount, Key::Ipv6Local));
    SetIpv6IgnoredPrefixes(state, ReadList(ini, Key::Ipv6IgnoredCount, Key::Ipv6Ignored));
}

void SaveIpv6Settings(const MonitorState &state, const QString &dir)
{
    // The file name is appended as it is, so a given dir must end with "/".
    IniFile ini(dir.isEmpty() ? SettingsFile() : dir + QStringLiteral("tarnwick.ini"));
    bool count, adapter;
    {
        // The flags are copied out so that the lock is not held while the file is written. The
        // lists are read below without it, so this must run on the user-interface thread.
        std::lock_guard lock(state.CounterLock);
        count = state.CountIpv6;
        adapter = state.Ipv6UseAdapterPrefixes;
    }
    ini.BeginUpdate();
    WriteKey(ini, Key::Ipv6Count, count);
    WriteKey(ini, Key::Ipv6AdapterPrefixes, adapter);
    WriteList(ini, Key::Ipv6LocalCount, Key::Ipv6Local, state.Ipv6LocalPrefixes);
    WriteList(ini, Key::Ipv6IgnoredCount, Key::Ipv6Ignored, state.Ipv6IgnoredPrefixes);
    ini.EndUpdate();
}

} // namespace tarnwick
