// Publisher keys and minisign signatures made by the tests themselves.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>

namespace tarnwick::test {

struct MinisignKey {
    std::array<unsigned char, 32> Public{};
    std::array<unsigned char, 64> Secret{};
    std::array<unsigned char, 8> KeyId{};

    // The base64 line of the public key, as minisign writes it in a .pub file.
    QString PublicKeyLine() const;
    // The text of a .minisig file for the data: prehashed ("ED") or legacy ("Ed").
    QByteArray Sign(const QByteArray &data, bool prehashed = true,
                    const QByteArray &trustedComment = "timestamp:1700000000\tfile:Update.exe\tprehashed") const;
};

MinisignKey MakeMinisignKey();

} // namespace tarnwick::test
