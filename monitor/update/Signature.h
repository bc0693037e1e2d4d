// Checks a downloaded installer against a minisign signature made with the publisher's key
// (Ed25519 through libsodium): the key id, the file signature (legacy "Ed" over the file,
// or "ED" over its BLAKE2b-512 hash), the global signature over the trusted comment, and that the
// trusted comment names the file that was fetched, so that another signed file of the publisher
// (an older installer, an unrelated tool) cannot be passed off as this one.
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnwick {

struct SignatureCheck {
    bool Valid = false;
    QString Reason; // why it failed, for the log of a developer; never shown as proof of anything
};

// publicKey: the base64 line of a minisign public key (a whole .pub file is accepted too: its
// comment line is skipped). signature: the text of the .minisig file. An empty or malformed key
// verifies nothing. signedName: the name the trusted comment's "file:" field must hold (minisign
// writes "timestamp:N<TAB>file:NAME<TAB>hashed"); an empty name matches nothing.
SignatureCheck VerifyMinisignFile(const QString &filePath, const QByteArray &signature, const QString &publicKey,
                                  const QString &signedName);
SignatureCheck VerifyMinisignData(const QByteArray &data, const QByteArray &signature, const QString &publicKey,
                                  const QString &signedName);

// The "file:" field of a trusted comment; empty when there is none.
QString TrustedFileName(const QByteArray &trustedComment);

} // namespace tarnwick
