// The devices' rows in the usage database: a device seen without any address (the shared
// records, a device whose addresses were not captured) is written like any other.
#include "monitor/devices/DeviceStore.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace tarnwick {
namespace {

TEST(DeviceStoreTest, DeviceWithoutAddressesIsWritten)
{
    QTemporaryDir dir;
    DeviceStore store(dir.filePath("tarnwick-history.db"), true);
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    const std::int64_t minute = 29000000;
    ASSERT_TRUE(store.Write({{"unattributed", minute, 700, 70}, {"02:11:22:33:44:01", minute, 100, 10}},
                            {{"unattributed", minute, minute, {}}, {"02:11:22:33:44:01", minute, minute, {"192.168.0.10"}}}))
        << store.Error().toStdString();
    const auto usage = store.Usage(std::nullopt, std::nullopt);
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].Key, "unattributed");
    EXPECT_EQ(usage[0].Down, 700);
    EXPECT_TRUE(usage[0].Addresses.isEmpty());
    EXPECT_EQ(usage[1].Addresses, QStringList{"192.168.0.10"});
}

} // namespace
} // namespace tarnwick
