// Fuzzes what a desktop reads from a gateway's service: the event stream reader and the status
// JSON of each event. Input: byte 0 picks the cut of the stream into reads (as the network hands
// it over in pieces); the rest is the stream. Checks:
// - the events do not depend on how the stream is cut into reads;
// - no event held grows past the reader's bound;
// - a status that reads is written back (as the service writes it) into a status that reads
//   again to the same figures: whatever the reader takes, the service's own writer can serve.
#include "monitor/service/RemoteSource.h"
#include "monitor/service/StatusFormat.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnwick;

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

using Events = QList<QPair<QByteArray, QByteArray>>;

struct Read {
    Events Got;
    bool TooLarge = false;
};

Read ReadStream(const QByteArray &stream, std::uint8_t cut)
{
    Read r;
    EventStreamReader reader;
    const auto keep = [&r](const QByteArray &name, const QByteArray &data) {
        r.Got.append({name, data});
        return true;
    };
    // Pieces of 1 to 64 bytes, their sizes going round a small pattern the cut byte sets.
    qsizetype at = 0;
    unsigned step = cut;
    while (at < stream.size()) {
        const qsizetype n = cut == 0 ? stream.size() : 1 + (step % 64);
        step = step * 5 + 1;
        if (!reader.Feed(stream.mid(at, n), keep)) {
            Check(reader.TooLarge());
            r.TooLarge = true;
            break;
        }
        at += n;
    }
    return r;
}

void CheckStatus(const QByteArray &json)
{
    QString why;
    const auto served = ParseStatusJson(json, &why);
    if (!served) {
        Check(!why.isEmpty());
        return;
    }
    const QByteArray again = StatusJson(served->Figures, served->Identity);
    const auto reread = ParseStatusJson(again, &why);
    if (!reread) {
        std::fprintf(stderr, "served status does not read back: %s\n%s\n", qPrintable(why), again.constData());
        std::abort();
    }
    Check(StatusJson(reread->Figures, reread->Identity) == again);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));

    const Read whole = ReadStream(stream, 0);
    const Read pieces = ReadStream(stream, data[0] | 1);
    // A stream cut into pieces may be refused a little earlier or later, at the bound (the
    // bound is checked per read); before either refusal, the events are the same.
    if (!whole.TooLarge && !pieces.TooLarge) Check(whole.Got == pieces.Got);
    for (const auto &[name, event] : whole.Got) {
        Check(event.size() <= EventStreamReader::kMaxEventBytes);
        if (name == "status") CheckStatus(event);
    }
    // The whole input as one status, too: most of the fuzzer's work goes to the JSON.
    CheckStatus(stream);
    return 0;
}
