// A capture file of downloads for the served programs' tests: Ethernet II frames with the IPv4
// address fields from 203.0.113.7 to 192.168.0.5, `perSecond` of them evenly each second for
// `seconds` seconds, frame i of wire length `length + step * i`.
#pragma once

#include <QString>

namespace tarnwick::test {

void WriteDownloadCapture(const QString &path, int seconds, int perSecond, unsigned length, unsigned step = 0);

} // namespace tarnwick::test
