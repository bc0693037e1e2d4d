#include "monitor/update/Stringutils.h"

namespace tarnwick {

namespace {

// Each pass starts its search from the beginning of the whole text after every replacement, so
// occurrences that only form once an earlier one is removed are replaced too.
QString ReplacePass(QString text, const QString &search, const QString &replacement)
{
    if (search.isEmpty()) return text;
    // A replacement that still contains the search text would make the pass endless; the first
    // pass never does that (its replacement is the marker), the second only when the marker is
    // part of the final replacement, where one left-to-right sweep gives the same result.
    if (replacement.contains(search)) return text.replace(search, replacement);
    for (qsizetype at = text.indexOf(search); at >= 0; at = text.indexOf(search))
        text.replace(at, search.size(), replacement);
    return text;
}

} // namespace

QString ReplaceAll(const QString &text, const QString &search, const QString &replacement)
{
    static const QString marker = QStringLiteral("$~$");
    if (search.isEmpty()) return text;
    return ReplacePass(ReplacePass(text, search, marker), marker, replacement);
}

} // namespace tarnwick
