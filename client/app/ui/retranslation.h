#pragma once

// A change of language relabels every view in place: each text on screen
// that the localisation answered in the language before (labels, buttons,
// field hints, tool tips, window titles, combo box entries, actions) is
// replaced by the same key, with the same arguments, in the new language.
// Nothing is rebuilt, so typed text, scroll positions, open dialogs and every
// page's state stay as they are. Views that compose texts of their own still
// redraw on Localization::retranslated.

class QWidget;

namespace velmora::app {

// The one connection to Localization::retranslated; later calls do nothing.
void installRetranslation();

} // namespace velmora::app
