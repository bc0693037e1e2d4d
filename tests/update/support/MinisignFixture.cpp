/*
 * Makes throwaway Ed25519 keys with libsodium and writes public keys and signatures as minisign
 * text. MakeMinisignKey initialises the library and fills the fields that the other two methods
 * read, so a changed KeyId shows up in both outputs.
 */
#include "support/MinisignFixture.h"

#include <sodium.h>

namespace tarnwick::test {

namespace {
QByteArray Bytes(const unsigned char *p, std::size_t n) { return QByteArray(reinterpret_cast<const char *>(p), static_cast<qsizetype>(n)); }
} // namespace

MinisignKey MakeMinisignKey()
{
    // A repeated call returns 1, not an error, so each key can be made this way.
    if (sodium_init() < 0) return {};
    MinisignKey key;
    crypto_sign_keypair(key.Public.data(), key.Secret.data());
    randombytes_buf(key.KeyId.data(), key.KeyId.size());
    return key;
}

QString MinisignKey::PublicKeyLine() const
{
    const QByteArray raw = "Ed" + Bytes(KeyId.data(), KeyId.size()) + Bytes(Public.data(), Public.size());
    return QString::fromLatin1(raw.toBase64());
}

QByteArray MinisignKey::Sign(const QByteArray &data, bool prehashed, const QByteArray &trustedComment) const
{
    QByteArray message = data;
    if (prehashed) {
        // The prehashed kind signs the 64-byte BLAKE2b digest, the legacy kind the data itself.
        message = QByteArray(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
        crypto_generichash(reinterpret_cast<unsigned char *>(message.data()), crypto_generichash_BYTES_MAX,
                           reinterpret_cast<const unsigned char *>(data.constData()), static_cast<unsigned long long>(data.size()),
                           nullptr, 0);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()), Secret.data());
    // The second signature covers the raw first signature and the comment text without its
    // "trusted comment: " label, binding the two together.
    const QByteArray global = Bytes(sig, sizeof sig) + trustedComment;
    unsigned char globalSig[crypto_sign_BYTES];
    crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const unsigned char *>(global.constData()),
                         static_cast<unsigned long long>(global.size()), Secret.data());
    // Neither signature covers the tag or key id; "ED" tells the verifier to hash first.
    const QByteArray sigLine = QByteArray(prehashed ? "ED" : "Ed") + Bytes(KeyId.data(), KeyId.size()) + Bytes(sig, sizeof sig);
    return "untrusted comment: signature from a test key\n" + sigLine.toBase64() + "\ntrusted comment: " + trustedComment +
           "\n" + Bytes(globalSig, sizeof globalSig).toBase64() + "\n";
}

} // namespace tarnwick::test
