// Settings of the household service and of the remote source, in sections of tarnwick.ini of
// their own: [Service] (where this program serves its figures, and the access token clients
// must send) and [Source] (the service a desktop shows instead of its own capture).
#pragma once

#include <QString>

namespace tarnwick {

class IniFile;

struct ServiceSettings {
    QString Listen; // "ADDR:PORT"; empty: not served
    QString Token;  // needed for any address that is not loopback
    QString Certificate; // PEM file: served over TLS when given with Key
    QString Key;         // PEM file of the certificate's private key
    int DeviceMetrics = 20; // devices with families in /metrics ("devicemetrics", 0 to 256)
};

struct SourceSettings {
    QString Url;   // "http://gateway:8765"; empty: this computer's own capture and model
    QString Token;
};

ServiceSettings ReadServiceSettings(const IniFile &ini);
SourceSettings ReadSourceSettings(const IniFile &ini);
void WriteSourceSettings(IniFile &ini, const SourceSettings &s); // throws IniWriteError

} // namespace tarnwick
