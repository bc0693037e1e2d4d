/*
 * Decides whether content carries a valid minisign signature made with a given key and under an
 * expected name. Both public entry points hand Verify a feed, a callable that pushes the bytes
 * into a sink, so data in memory and a file on disk go through the same checks. Verify parses the
 * key and signature, checks the signature over the content, then the one over the trusted comment,
 * and finally the name in that comment. The first failing step returns with its Reason, and Valid
 * is set after the last.
 */
#include "monitor/update/Signature.h"

#include <QFile>
#include <QList>
#include <sodium.h>

#include <array>
#include <optional>

namespace tarnwick {

namespace {

constexpr qsizetype kKeyIdBytes = 8;

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> KeyId{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> Key{};
};

struct ParsedSignature {
    bool Prehashed = false;
    std::array<unsigned char, kKeyIdBytes> KeyId{};
    std::array<unsigned char, crypto_sign_BYTES> Signature{};
    QByteArray TrustedComment;
    std::array<unsigned char, crypto_sign_BYTES> GlobalSignature{};
};

bool SodiumReady()
{
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. The static keeps the outcome for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Surrounding blanks are tolerated, but a foreign character inside makes the decoding fail instead
// of being skipped. Empty text decodes to no bytes, which the callers' length checks reject.
std::optional<QByteArray> StrictBase64(const QByteArray &text)
{
    const auto r = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return *r;
}

// Accepts LF and CR LF endings and drops empty lines at the end, so a signature file counts four
// lines with or without a final line ending. Empty lines in between are kept and do count.
QList<QByteArray> Lines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        lines.append(line);
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

std::optional<PublicKey> ParsePublicKey(const QString &text)
{
    QByteArray line;
    for (const QByteArray &l : Lines(text.toUtf8())) {
        if (l.trimmed().isEmpty() || l.startsWith("untrusted comment:")) continue;
        // If several lines qualify, the last one is used.
        line = l;
    }
    const auto raw = StrictBase64(line);
    // Two letters, 8 bytes of key id and 32 of key make 42 bytes. An empty text fails here by its
    // length.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !raw->startsWith("Ed")) return std::nullopt;
    PublicKey key;
    std::copy_n(reinterpret_cast<const unsigned char *>(raw->constData()) + 2, kKeyIdBytes, key.KeyId.begin());
    std::copy_n(reinterpret_cast<const unsigned char *>(raw->constData()) + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES,
                key.Key.begin());
    return key;
}

std::optional<ParsedSignature> ParseSignature(const QByteArray &text, QString &why)
{
    const QList<QByteArray> lines = Lines(text);
    if (lines.size() != 4 || !lines[0].startsWith("untrusted comment:") || !lines[2].startsWith("trusted comment: ")) {
        why = QStringLiteral("the signature file is not in minisign format");
        return std::nullopt;
    }
    const auto sig = StrictBase64(lines[1]);
    // 2 + 8 + 64 = 74 bytes: algorithm, key id and signature.
    if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
        why = QStringLiteral("the signature line is malformed");
        return std::nullopt;
    }
    ParsedSignature p;
    // The two algorithms differ only in the case of the second letter, and the letter decides
    // whether the signature is checked against a hash or the plain content.
    if (sig->startsWith("ED")) p.Prehashed = true;
    else if (!sig->startsWith("Ed")) {
        why = QStringLiteral("unknown signature algorithm");
        return std::nullopt;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(sig->constData());
    std::copy_n(bytes + 2, kKeyIdBytes, p.KeyId.begin());
    std::copy_n(bytes + 2 + kKeyIdBytes, crypto_sign_BYTES, p.Signature.begin());
    // sizeof counts the terminating zero, so 18 - 1 = 17 characters are cut. The rest must stay
    // byte for byte as it is, because the global signature covers it.
    p.TrustedComment = lines[2].mid(qsizetype(sizeof("trusted comment: ") - 1));
    const auto global = StrictBase64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) {
        why = QStringLiteral("the global signature line is malformed");
        return std::nullopt;
    }
    std::copy_n(reinterpret_cast<const unsigned char *>(global->constData()), crypto_sign_BYTES, p.GlobalSignature.begin());
    return p;
}

// The message the file signature covers: the file itself, or its BLAKE2b-512 hash. Read in
// pieces for the hash, so a large installer is not held in memory twice.
template <typename Feed>
std::optional<QByteArray> Message(bool prehashed, Feed feed)
{
    // The legacy form needs the whole content in one piece, so its memory use grows with the file.
    if (!prehashed) {
        QByteArray all;
        if (!feed([&](const char *p, qsizetype n) { all.append(p, n); })) return std::nullopt;
        return all;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (!feed([&](const char *p, qsizetype n) {
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(p), static_cast<unsigned long long>(n));
        }))
        return std::nullopt;
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char *>(hash.data()), crypto_generichash_BYTES_MAX);
    return hash;
}

template <typename Feed>
SignatureCheck Verify(Feed feed, const QByteArray &signature, const QString &publicKey, const QString &signedName)
{
    SignatureCheck result;
    if (!SodiumReady()) {
        result.Reason = QStringLiteral("libsodium could not be initialised");
        return result;
    }
    const auto key = ParsePublicKey(publicKey);
    if (!key) {
        result.Reason = QStringLiteral("no valid publisher key is configured");
        return result;
    }
    // On failure the parser has already written the Reason.
    const auto sig = ParseSignature(signature, result.Reason);
    if (!sig) return result;
    // Compared before the content is read, so a signature by another key costs no pass over the
    // file. The id merely selects the key; the proof is the signature check below.
    if (sig->KeyId != key->KeyId) {
        result.Reason = QStringLiteral("the file was signed with another key");
        return result;
    }
    const auto message = Message(sig->Prehashed, feed);
    if (!message) {
        result.Reason = QStringLiteral("the downloaded file could not be read");
        return result;
    }
    if (crypto_sign_verify_detached(sig->Signature.data(), reinterpret_cast<const unsigned char *>(message->constData()),
                                    static_cast<unsigned long long>(message->size()), key->Key.data()) != 0) {
        result.Reason = QStringLiteral("the signature does not match the file");
        return result;
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment. This
    // ties the comment to this very signature, so one taken from another signature file does not
    // pass.
    QByteArray global(reinterpret_cast<const char *>(sig->Signature.data()), crypto_sign_BYTES);
    global += sig->TrustedComment;
    if (crypto_sign_verify_detached(sig->GlobalSignature.data(), reinterpret_cast<const unsigned char *>(global.constData()),
                                    static_cast<unsigned long long>(global.size()), key->Key.data()) != 0) {
        result.Reason = QStringLiteral("the trusted comment's signature does not match");
        return result;
    }
    // Only now is the comment the publisher's word.
    const QString named = TrustedFileName(sig->TrustedComment);
    // The comparison is exact, including case. The test for an empty name is needed because a
    // comment without a file field also yields an empty string, and the two would match.
    if (signedName.isEmpty() || named != signedName) {
        result.Reason = QStringLiteral("the signature was made for the file '%1', not '%2'").arg(named, signedName);
        return result;
    }
    result.Valid = true;
    return result;
}

} // namespace

// Fields are separated by tabs and the first "file:" field counts: "timestamp:5", "file:Setup.exe"
// and "hashed" give "Setup.exe".
QString TrustedFileName(const QByteArray &trustedComment)
{
    for (const QByteArray &field : trustedComment.split('\t'))
        if (field.startsWith("file:")) return QString::fromUtf8(field.mid(5));
    return QString();
}

SignatureCheck VerifyMinisignData(const QByteArray &data, const QByteArray &signature, const QString &publicKey,
                                  const QString &signedName)
{
    return Verify(
        [&](auto &&sink) {
            sink(data.constData(), data.size());
            return true;
        },
        signature, publicKey, signedName);
}

SignatureCheck VerifyMinisignFile(const QString &filePath, const QByteArray &signature, const QString &publicKey,
                                  const QString &signedName)
{
    return Verify(
        [&](auto &&sink) {
            QFile file(filePath);
            if (!file.open(QIODevice::ReadOnly)) return false;
            // Reads pieces of up to 65536 bytes; a file of 150000 bytes typically arrives as
            // 65536, 65536 and 18928. A read of 0 is the end of the file, so an empty file is
            // valid content, while a negative result makes Verify report it as unreadable.
            QByteArray chunk(1 << 16, Qt::Uninitialized);
            for (;;) {
                const qint64 n = file.read(chunk.data(), chunk.size());
                if (n < 0) return false;
                if (n == 0) return true;
                sink(chunk.constData(), n);
            }
        },
        signature, publicKey, signedName);
}

} // namespace tarnwick
