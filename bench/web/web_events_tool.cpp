// Serves the household page with made-up figures at a chosen event rate, for the page's browser
// benchmark (bench/web/page_bench.py): one tick's figures per event, a bucket that fills and
// drains, and an alert now and then. Usage: web_events_tool EVENTS_PER_SECOND SECONDS
// Prints "serving on http://127.0.0.1:PORT/" and ends after SECONDS.
#include "monitor/service/HttpService.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    using namespace tarnwick;
    if (argc != 3) {
        std::fprintf(stderr, "usage: web_events_tool EVENTS_PER_SECOND SECONDS\n");
        return 2;
    }
    const double rate = std::atof(argv[1]);
    const double seconds = std::atof(argv[2]);
    if (rate <= 0 || seconds <= 0) return 2;
    HttpService service(ServiceIdentity{QStringLiteral("1.11"), QStringLiteral("bench")});
    QString error;
    if (!service.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 1;
    }
    std::printf("serving on http://127.0.0.1:%u/\n", service.Port());
    std::fflush(stdout);

    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = std::chrono::steady_clock::now();
    const long events = std::lround(rate * seconds);
    for (long k = 0; k < events; ++k) {
        TickResult r;
        const double phase = std::sin(static_cast<double>(k) / (rate * 60.0));
        r.FapMax = 96888422;
        r.ThrottleLimit = 64592281;
        r.FapRecharge = 4096;
        r.FapBytes = static_cast<std::int32_t>(48000000 + 30000000 * phase);
        r.RemainingAllowance = r.FapMax - r.FapBytes;
        r.LevelFraction = r.RemainingAllowance / r.FapMax;
        r.LevelPercent = static_cast<std::int32_t>(r.LevelFraction * 100);
        r.Throttled = r.FapBytes > r.ThrottleLimit;
        r.BytesToThrottle = r.ThrottleLimit - r.FapBytes;
        r.BytesToCutOff = r.FapMax - 1000000 - r.FapBytes;
        r.Rates.DownSpeedInstant = static_cast<float>(50000 + 40000 * phase);
        r.Rates.DownSpeedAvg = r.Rates.DownSpeedInstant * 0.9f;
        r.Rates.UpSpeedInstant = r.Rates.DownSpeedInstant / 10;
        r.Rates.UpSpeedAvg = r.Rates.UpSpeedInstant;
        r.Totals.TotalDown = 1000000000 + k * 5000;
        r.Totals.TotalUp = 100000000 + k * 500;
        r.FullRecoverySeconds = r.FapBytes / r.FapRecharge;
        // The tick's time moves at the event rate, as a fast replay's does.
        r.Now = 46372.5 + static_cast<double>(k) / 86400.0;
        service.Publish(r);
        if (k % static_cast<long>(rate * 30) == 0)
            service.PublishEvent("alert", "{\"kind\":\"level\",\"title\":\"Level below 50 %\",\"body\":\"Made up by the benchmark.\","
                                          "\"urgency\":\"normal\"}");
        std::this_thread::sleep_until(start + period * (k + 1));
    }
    service.Stop();
    return 0;
}
