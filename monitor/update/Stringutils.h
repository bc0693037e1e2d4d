// Text helpers of the update check.
#pragma once

#include <QString>

namespace tarnwick {

// Every occurrence of search replaced by replacement, in two passes through the marker "$~$" so
// that a replacement containing the search text is never replaced again. A "$~$" already in the
// text ends up replaced as well. An empty search text leaves the text as it is.
QString ReplaceAll(const QString &text, const QString &search, const QString &replacement);

} // namespace tarnwick
