// The devices of the household as the packet handler sees them: each frame the handler counts is
// attributed to the LAN device on its local side (the receiver of a download, the sender of an
// upload), keyed by its MAC address where the frame is Ethernet-framed, else by its local address.
// The table is bounded: past kMaxDevices devices, the rest share one "other devices" record.
// Frames of the capturing machine's own MACs, and to or from a group MAC, go to "unattributed".
//
// Counted() runs on the capture thread under the counter lock and never allocates; Take() is
// called under the same lock by the tick's listener and hands over what was counted since.
#pragma once

#include "monitor/capture/SniffThread.h"
#include "monitor/core/Ipv6Prefix.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

enum class DeviceKind : std::uint8_t { None, Mac, Ipv4, Ipv6, Other, Unattributed };

struct DeviceKey {
    DeviceKind Kind = DeviceKind::None;
    std::uint64_t Hi = 0; // IPv6: the first 8 bytes
    std::uint64_t Lo = 0; // MAC: its 48 bits; IPv4: the address; IPv6: the last 8 bytes
    bool operator==(const DeviceKey &) const = default;
    auto operator<=>(const DeviceKey &) const = default;

    static DeviceKey OfMac(const unsigned char *p) noexcept
    {
        std::uint64_t v = 0;
        for (int i = 0; i < 6; ++i) v = (v << 8) | p[i];
        return {DeviceKind::Mac, 0, v};
    }
    static DeviceKey Other() noexcept { return {DeviceKind::Other, 0, 0}; }
    static DeviceKey Unattributed() noexcept { return {DeviceKind::Unattributed, 0, 0}; }

    // "02:11:22:33:44:01" (lower case), "192.168.0.5", "2001:db8::5", "other", "unattributed".
    QString Text() const;
    // The key of such a text; a MAC may be written with colons or dashes, in either case.
    static std::optional<DeviceKey> Parse(const QString &text);
};

// A MAC address text in the form keys are written in, or nothing when it is not one.
std::optional<QString> CanonicalMac(const QString &text);

inline constexpr std::size_t kMaxDevices = 1024;
// Addresses remembered per device (the latest; IPv6 privacy addresses come and go).
inline constexpr int kDeviceIpv4Addresses = 4;
inline constexpr int kDeviceIpv6Addresses = 8;

// What one device did since the last Take().
struct DeviceCounts {
    DeviceKey Key;
    std::int64_t Down = 0;
    std::int64_t Up = 0;
    QStringList NewAddresses; // addresses seen for the first time since the table was made
};

class DeviceTable final : public CountedFrames {
public:
    DeviceTable();
    // The capturing machine's own MACs (the gateway's LAN side): their frames are its own traffic.
    // Set before counting starts.
    void SetOwnMacs(const std::vector<DeviceKey> &macs);

    void CountedIpv4(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                     std::int64_t length) noexcept override;
    void CountedIpv6(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                     std::int64_t length) noexcept override;

    // Appends the devices with traffic since the last call and zeroes their figures. The caller
    // holds the counter lock. Allocates only in `out`.
    void Take(std::vector<DeviceCounts> &out);
    // Devices in the table (the shared records not included).
    std::size_t Size() const noexcept { return count_; }

private:
    // A device's record is its slot of the open-addressed index itself, so that finding a
    // device and counting its frame touch one cache line: the key, the bytes down and up, the
    // last IPv4 and IPv6 address (an address is written into the device's list only when it
    // changes). The rest of the record is cold.
    struct alignas(64) Hot {
        DeviceKind Kind = DeviceKind::None; // None: an empty slot
        bool HasV4 = false, HasV6 = false;
        bool Active = false;
        std::uint32_t LastV4 = 0;       // the address of the device's last IPv4 frame
        std::uint64_t Hi = 0, Lo = 0;   // the key's
        std::int64_t Bytes[2] = {0, 0}; // down, up
        Ipv6Address LastV6;             // the address of its last IPv6 frame
        std::uint16_t Cold = 0;         // its cold part
        DeviceKey Key() const noexcept { return {Kind, Hi, Lo}; }
    };
    static_assert(sizeof(Hot) == 64);
    struct Cold {
        std::uint8_t V4Count = 0, V4Next = 0, V6Count = 0, V6Next = 0;
        std::uint8_t V4Fresh = 0, V6Fresh = 0; // bits: addresses not yet handed over
        std::array<std::uint32_t, kDeviceIpv4Addresses> V4{};
        std::array<Ipv6Address, kDeviceIpv6Addresses> V6{};
    };
    // The frame of another local side than the last one's of its family: finds the record and
    // makes it the last.
    template <bool V6>
    void CountAnew(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                   std::int64_t length) noexcept;
    template <bool V6>
    std::uint32_t IndexOfAddress(const unsigned char *address) noexcept;
    void Activate(std::uint32_t index) noexcept;
    // The record of a device known by its address.
    std::uint32_t Find(const DeviceKey &key) noexcept;
    // A MAC whose probe ended at the empty slot `slot`: a new device there, the shared record
    // past the bound, or the unattributed one.
    std::uint32_t AddMac(std::uint64_t mac, std::uint32_t slot) noexcept;
    std::uint32_t Place(const DeviceKey &key, std::uint32_t slot) noexcept;
    static std::uint32_t MacSlot(std::uint64_t mac) noexcept
    {
        return static_cast<std::uint32_t>((mac * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
    }
    void NoteV4(std::uint32_t index, std::uint32_t a) noexcept;
    void NoteV6(std::uint32_t index, const Ipv6Address &a) noexcept;

    static constexpr int kSlotBits = 12;
    static constexpr std::uint32_t kSlots = 1u << kSlotBits; // open addressing, kept under a quarter full
    static_assert(kSlots >= 4 * kMaxDevices);
    static constexpr std::uint32_t kOther = kSlots, kUnattributed = kSlots + 1;
    std::vector<Hot> hot_; // the slots, then "other", then "unattributed"
    std::vector<Cold> cold_;
    std::vector<std::uint32_t> active_; // records with traffic since the last Take
    std::size_t count_ = 0;
    std::array<std::uint64_t, 8> own_{};
    int ownCount_ = 0;
    // The record of the last frame known by its address.
    DeviceKey lastKey_;
    std::uint32_t lastIndex_ = 0;
};

} // namespace tarnwick
