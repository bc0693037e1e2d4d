// What the service serves of the household's devices: the "devices" event of /events and the
// per-device families of /metrics, made from what the engine hands its listeners, and the answer
// to a request that names a device. MACs, names and addresses are household data: the service
// shows them only to clients that pass its token rule.
#pragma once

#include "monitor/devices/LiveDevices.h"
#include "monitor/service/HttpService.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>

namespace tarnwick {

// Devices in one event at most: a phone's page draws them all each time.
inline constexpr std::size_t kDevicesInEvent = 32;
// Devices in /metrics by default: each is a time series for ever in the scraper's database.
inline constexpr std::size_t kDeviceMetricsDefault = 20;

// The "devices" event's data: one compact JSON line,
// {"time":ISO UTC,"interval_seconds":s,"devices":[{"key","mac"(null when none),"name","addresses",
//  "download_bytes_per_second","upload_bytes_per_second","downloaded_bytes_today","uploaded_bytes_today"}]},
// the busiest `max` devices (by rate, then by today's bytes) first.
QByteArray DevicesEventJson(const LiveDevices &devices, std::size_t max = kDevicesInEvent);

// tarnwick_device_downloaded_bytes_total and tarnwick_device_uploaded_bytes_total, labelled
// device (the key), mac and name, for the `top` devices with the most bytes since the start;
// empty when there are none (or `top` is 0).
QByteArray DeviceMetricsText(const LiveDevices &devices, std::size_t top);

// POST /devices/name with {"mac": "...", "name": "..."}: `write` gives the name (an empty one takes
// the user's name away), false with a message when it cannot. 204 when written; 400 with
// {"error": ...} for a body that is not such an object or a name or MAC the settings refuse; 500
// when the settings file refuses the write.
using DeviceNameWriter = std::function<bool(const QString &mac, const QString &name, QString &error)>;
ServiceReply AnswerDeviceNameRequest(const QByteArray &body, const DeviceNameWriter &write);

} // namespace tarnwick
