#pragma once

// The two ways a test tries a switch of theme and language (see
// look_compare.h): built light in English and switched to dark in German, or
// built dark in German and switched to light in English.
//
//   void switchedPageLooksAsBuilt_data() { addSwitchDirections(); }
//   void switchedPageLooksAsBuilt() { QFETCH(bool, darkFirst); applyFirstLook(darkFirst); ...
//       applySecondLook(darkFirst); ... }

#include "velmora_test/look_compare.h"

#include <QTest>

namespace velmora::test_support {

// Adds the two as the column "darkFirst" of a test's data function.
inline void addSwitchDirections()
{
    QTest::addColumn<bool>("darkFirst");
    QTest::newRow("light, English -> dark, German") << false;
    QTest::newRow("dark, German -> light, English") << true;
}
// The look a view is built in first, and the one it is switched to.
inline void applyFirstLook(bool darkFirst)
{
    applyLook(darkFirst, darkFirst ? QStringLiteral("de") : QStringLiteral("en"));
}
inline void applySecondLook(bool darkFirst)
{
    applyLook(!darkFirst, darkFirst ? QStringLiteral("en") : QStringLiteral("de"));
}

} // namespace velmora::test_support
