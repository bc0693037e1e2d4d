// The packet handler per frame with per-device counting on (a table of 256 LAN devices, keyed by
// MAC) against the same handler with it off, which is the handler's path as it was before per-device
// counting: one pointer tested per counted frame. Frames in the handler benchmark's layout.
#include "monitor/devices/DeviceTable.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace tarnwick;

namespace {

constexpr int kDevices = 256;

enum class Order { Runs, Scattered };

// A ring of Ethernet frames between 256 LAN devices (192.168.0.0/16 with MAC 02:00:00:00:HI:LO,
// the IPv6 ones fd00::HI:LO) and 64 remote hosts: 45 % downloads, 45 % uploads, 10 % between
// two LAN devices. Runs: each device's frames come in runs of 16, as a transfer's do; Scattered:
// every frame another device (the table's worst case).
struct DeviceFrames {
    static constexpr std::size_t Count = 8192;
    std::vector<pcap_pkthdr> Headers;
    std::vector<std::array<unsigned char, 64>> Bytes;
    explicit DeviceFrames(Order order) : Headers(Count), Bytes(Count)
    {
        std::uint32_t seed = 12345;
        const auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        int device = 0;
        for (std::size_t i = 0; i < Count; ++i) {
            if (order == Order::Scattered) device = int(next() % kDevices);
            else if (i % 16 == 0) device = int((i / 16 * 97) % kDevices); // every device, in runs
            const std::uint32_t kind = next() % 20; // 0..8 down, 9..17 up, 18..19 LAN to LAN
            const bool six = next() % 4 == 0;
            unsigned char *f = Bytes[i].data();
            std::memset(f, 0, 64);
            unsigned char lanMac[6] = {2, 0, 0, 0, static_cast<unsigned char>(device >> 8), static_cast<unsigned char>(device)};
            unsigned char gateway[6] = {2, 0, 0, 0, 0xFF, 0xFE};
            const int other = (device + 1) % kDevices;
            unsigned char otherMac[6] = {2, 0, 0, 0, static_cast<unsigned char>(other >> 8), static_cast<unsigned char>(other)};
            const bool down = kind < 9, lan = kind >= 18;
            std::memcpy(f, down ? lanMac : lan ? otherMac : gateway, 6);
            std::memcpy(f + 6, down ? gateway : lanMac, 6);
            const std::uint32_t remote = 0xC6336400u + next() % 64; // 198.51.100.x
            const std::uint32_t local = 0xC0A80000u + 10 + std::uint32_t(device);
            const std::uint32_t peer = 0xC0A80000u + 10 + std::uint32_t(other);
            const std::uint32_t source = down ? remote : local;
            const std::uint32_t destination = down ? local : lan ? peer : remote;
            std::size_t captured;
            if (!six) {
                f[12] = 0x08;
                unsigned char *ip = f + 14;
                ip[0] = 0x45;
                ip[9] = 6;
                for (int b = 0; b < 4; ++b) {
                    ip[12 + b] = static_cast<unsigned char>(source >> (24 - 8 * b));
                    ip[16 + b] = static_cast<unsigned char>(destination >> (24 - 8 * b));
                }
                captured = 54;
            } else {
                f[12] = 0x86;
                f[13] = 0xDD;
                unsigned char *ip = f + 14;
                ip[0] = 0x60;
                ip[6] = 6;
                // fd00::device (local), 2001:db8::remote (not local)
                const auto put = [](unsigned char *a, bool isLocal, std::uint32_t low) {
                    a[0] = isLocal ? 0xFD : 0x20;
                    a[1] = isLocal ? 0x00 : 0x01;
                    a[2] = isLocal ? 0x00 : 0x0D;
                    a[3] = isLocal ? 0x00 : 0xB8;
                    a[14] = static_cast<unsigned char>(low >> 8);
                    a[15] = static_cast<unsigned char>(low);
                };
                put(ip + 8, !down, down ? source & 0xFF : std::uint32_t(device));
                put(ip + 24, down || lan, down ? std::uint32_t(device) : lan ? std::uint32_t(other) : destination & 0xFF);
                captured = 64; // headers whole up to the destination's last bytes (14 + 40 = 54 < 64)
            }
            Headers[i] = pcap_pkthdr{};
            Headers[i].len = 60 + next() % 1455;
            Headers[i].caplen = static_cast<bpf_u_int32>(captured);
        }
    }
};

const DeviceFrames &Frames(Order order)
{
    static const DeviceFrames runs(Order::Runs), scattered(Order::Scattered);
    return order == Order::Runs ? runs : scattered;
}

// Batched as a busy live capture hands frames over (one hold of the counter lock per 64 frames);
// the table is emptied every 65536 frames, as a tick would (a busy link counts more in a second).
void RunHandler(benchmark::State &st, Order order, bool devices)
{
    MonitorState state;
    state.UseAll192 = true;
    state.Ipv6UseAdapterPrefixes = false;
    DeviceTable table;
    std::vector<DeviceCounts> taken;
    taken.reserve(kDevices + 2);
    CaptureContext context;
    context.State = &state;
    context.Batched = true;
    context.Devices = devices ? &table : nullptr;
    auto *user = reinterpret_cast<unsigned char *>(&context);
    const DeviceFrames &f = Frames(order);
    // Every device known before timing: the table of 256 devices.
    for (std::size_t k = 0; k < DeviceFrames::Count; ++k) PacketHandler(user, &f.Headers[k], f.Bytes[k].data());
    EndBatch(context);
    table.Take(taken);
    std::size_t i = 0;
    for (auto _ : st) {
        const std::size_t k = i++ & (DeviceFrames::Count - 1);
        PacketHandler(user, &f.Headers[k], f.Bytes[k].data());
        if (i % kBatchFrames == 0) EndBatch(context);
        if (i % 65536 == 0 && devices) {
            EndBatch(context);
            taken.clear();
            table.Take(taken);
        }
    }
    EndBatch(context);
    benchmark::DoNotOptimize(state.Totals.TotalDown);
    st.counters["devices"] = double(table.Size());
    st.SetItemsProcessed(st.iterations());
}

void BM_HandlerDevicesOff(benchmark::State &st) { RunHandler(st, Order::Runs, false); }
void BM_HandlerDevices256(benchmark::State &st) { RunHandler(st, Order::Runs, true); }
void BM_HandlerDevicesOffScattered(benchmark::State &st) { RunHandler(st, Order::Scattered, false); }
void BM_HandlerDevices256Scattered(benchmark::State &st) { RunHandler(st, Order::Scattered, true); }
BENCHMARK(BM_HandlerDevicesOff);
BENCHMARK(BM_HandlerDevices256);
BENCHMARK(BM_HandlerDevicesOffScattered);
BENCHMARK(BM_HandlerDevices256Scattered);

} // namespace

BENCHMARK_MAIN();
