// The packet handler per frame against the text-and-list classification of the original design,
// whole-file replays against an empty capture loop, and the time Stop() takes on a live device.
#include "monitor/capture/DeviceList.h"
#include "support/BenchCapture.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::bench;

namespace {

enum class Mix { Ipv4, Ipv6, Vlan };

// A ring of prepared frames of a mix, large enough that the branch pattern is not learnt.
struct PreparedFrames {
    static constexpr std::size_t Count = 4096;
    std::vector<pcap_pkthdr> Headers;
    std::vector<std::array<unsigned char, MaxHeaderBytes>> Bytes;
    explicit PreparedFrames(Mix kind) : Headers(Count), Bytes(Count)
    {
        FrameMix mix4;
        FrameMix6 mix6;
        for (std::size_t i = 0; i < Count; ++i) {
            // VLAN: the IPv4 and IPv6 mixes by turns, each frame in one 802.1Q tag.
            const int tags = kind == Mix::Vlan ? 1 : 0;
            const bool six = kind == Mix::Ipv6 || (kind == Mix::Vlan && i % 2 == 1);
            std::size_t captured;
            std::uint32_t length;
            if (six) {
                const MixFrame6 f = mix6.Next();
                captured = FillFrame6(Bytes[i].data(), tags, f);
                length = f.WireLength;
            } else {
                const MixFrame f = mix4.Next();
                captured = FillTaggedFrame(Bytes[i].data(), tags, f.Source, f.Destination, f.WireLength);
                length = f.WireLength;
            }
            Headers[i] = pcap_pkthdr{};
            Headers[i].len = length;
            Headers[i].caplen = static_cast<bpf_u_int32>(captured);
        }
    }
};

const PreparedFrames &Frames(Mix kind = Mix::Ipv4)
{
    static const PreparedFrames ipv4(Mix::Ipv4), ipv6(Mix::Ipv6), vlan(Mix::Vlan);
    return kind == Mix::Ipv4 ? ipv4 : kind == Mix::Ipv6 ? ipv6 : vlan;
}

// Frame by frame, each frame taking the counter lock (a paced replay of a file, and any frame of
// a live capture that comes alone), or as a busy live capture hands them over: in batches of
// kBatchFrames that take the lock once.
void RunHandler(benchmark::State &st, pcap_handler handler, Mix kind, bool batched = false)
{
    MonitorState state;
    ApplyLists(state, MakeLists(int(st.range(0))));
    CaptureContext context;
    context.State = &state;
    context.Batched = batched;
    auto *user = reinterpret_cast<unsigned char *>(&context);
    const PreparedFrames &f = Frames(kind);
    std::size_t i = 0;
    for (auto _ : st) {
        const std::size_t k = i++ & (PreparedFrames::Count - 1);
        handler(user, &f.Headers[k], f.Bytes[k].data());
        if (batched && i % kBatchFrames == 0) EndBatch(context);
    }
    EndBatch(context);
    benchmark::DoNotOptimize(state.Totals.TotalDown);
    st.SetItemsProcessed(st.iterations());
}

void BM_PacketHandler(benchmark::State &st) { RunHandler(st, PacketHandler, Mix::Ipv4); }
BENCHMARK(BM_PacketHandler)->Arg(1)->Arg(8)->Arg(64);
void BM_PacketHandlerIpv6(benchmark::State &st) { RunHandler(st, PacketHandler, Mix::Ipv6); }
BENCHMARK(BM_PacketHandlerIpv6)->Arg(1)->Arg(8)->Arg(64);
void BM_PacketHandlerVlan(benchmark::State &st) { RunHandler(st, PacketHandler, Mix::Vlan); }
BENCHMARK(BM_PacketHandlerVlan)->Arg(1)->Arg(8)->Arg(64);
void BM_BatchedHandler(benchmark::State &st) { RunHandler(st, PacketHandler, Mix::Ipv4, true); }
BENCHMARK(BM_BatchedHandler)->Arg(1)->Arg(8)->Arg(64);
void BM_BatchedHandlerIpv6(benchmark::State &st) { RunHandler(st, PacketHandler, Mix::Ipv6, true); }
BENCHMARK(BM_BatchedHandlerIpv6)->Arg(1)->Arg(8)->Arg(64);
void BM_BatchedHandlerVlan(benchmark::State &st) { RunHandler(st, PacketHandler, Mix::Vlan, true); }
BENCHMARK(BM_BatchedHandlerVlan)->Arg(1)->Arg(8)->Arg(64);
// The handler as it was before it read the frame type, on the same IPv4 frames.
void BM_FixedOffsetHandler(benchmark::State &st) { RunHandler(st, FixedOffsetHandler, Mix::Ipv4); }
BENCHMARK(BM_FixedOffsetHandler)->Arg(1)->Arg(8)->Arg(64);

void BM_TextAndListHandler(benchmark::State &st)
{
    MonitorState state;
    const BenchLists lists = MakeLists(int(st.range(0)));
    TextContext context;
    context.State = &state;
    context.Lan = lists.Lan;
    context.Ignored = lists.Ignored;
    auto *user = reinterpret_cast<unsigned char *>(&context);
    const PreparedFrames &f = Frames();
    std::size_t i = 0;
    for (auto _ : st) {
        const std::size_t k = i++ & (PreparedFrames::Count - 1);
        TextAndListHandler(user, &f.Headers[k], f.Bytes[k].data());
    }
    benchmark::DoNotOptimize(state.Totals.TotalDown);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TextAndListHandler)->Arg(1)->Arg(8)->Arg(64);

// The large file: TARNWICK_BENCH_PCAP names it; without it one is written in the temporary folder.
const std::string &ReplayFile()
{
    static const std::string path = [] {
        if (const char *p = std::getenv("TARNWICK_BENCH_PCAP")) return std::string(p);
        std::string p = "/tmp/tarnwick-bench-" + std::to_string(::getuid()) + ".pcap";
        if (::access(p.c_str(), R_OK) != 0) {
            std::string error;
            if (!WriteMixFile(p, 1000000, 4.0, error)) std::fprintf(stderr, "%s: %s\n", p.c_str(), error.c_str());
        }
        return p;
    }();
    return path;
}

void Nothing(unsigned char *user, const pcap_pkthdr *, const unsigned char *)
{
    ++*reinterpret_cast<long long *>(user);
}

enum class Replay { Empty, Handler, Text };

void RunReplay(benchmark::State &st, Replay kind)
{
    MonitorState state;
    const BenchLists lists = MakeLists(8);
    ApplyLists(state, lists);
    long long frames = 0;
    for (auto _ : st) {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t *h = pcap_open_offline(ReplayFile().c_str(), errbuf);
        if (!h) {
            st.SkipWithError(errbuf);
            return;
        }
        frames = 0;
        if (kind == Replay::Empty) {
            pcap_loop(h, 0, Nothing, reinterpret_cast<unsigned char *>(&frames));
        } else if (kind == Replay::Handler) {
            CaptureContext context;
            context.State = &state;
            context.LinkType = pcap_datalink(h);
            pcap_loop(h, 0, PacketHandler, reinterpret_cast<unsigned char *>(&context));
        } else {
            TextContext context;
            context.State = &state;
            context.Lan = lists.Lan;
            context.Ignored = lists.Ignored;
            pcap_loop(h, 0, TextAndListHandler, reinterpret_cast<unsigned char *>(&context));
        }
        pcap_close(h);
    }
    benchmark::DoNotOptimize(state.Totals.TotalDown);
    benchmark::DoNotOptimize(frames);
}
void BM_ReplayEmptyLoop(benchmark::State &st) { RunReplay(st, Replay::Empty); }
void BM_ReplayPacketHandler(benchmark::State &st) { RunReplay(st, Replay::Handler); }
void BM_ReplayTextAndList(benchmark::State &st) { RunReplay(st, Replay::Text); }
BENCHMARK(BM_ReplayEmptyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayPacketHandler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayTextAndList)->Unit(benchmark::kMillisecond);

// Stop() on a live device while its capture loop waits for frames: TARNWICK_BENCH_DEVICE
// (default "lo"; the benchmark script runs it in a network namespace of its own, where "lo" is idle).
void BM_StopLiveCapture(benchmark::State &st)
{
    const char *env = std::getenv("TARNWICK_BENCH_DEVICE");
    const std::string device = env ? env : "lo";
    for (auto _ : st) {
        MonitorState state;
        const DeviceList devices;
        if (!devices.Ok()) {
            st.SkipWithError(devices.Error().toStdString().c_str());
            return;
        }
        TSniffThread thread(state);
        if (devices.Names().contains(QString::fromStdString(device))) thread.DeviceName = QString::fromStdString(device);
        thread.Resume();
        thread.WaitUntilOpened(std::chrono::seconds(10));
        if (thread.Status() != CaptureStatus::Capturing) {
            st.SkipWithError(("cannot capture on " + device + " (capture rights?)").c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // let the loop settle into its wait
        const auto start = std::chrono::steady_clock::now();
        thread.Stop();
        const auto end = std::chrono::steady_clock::now();
        st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_StopLiveCapture)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
