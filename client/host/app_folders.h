#pragma once

// The program's own folders are one level deep: ~/.local/share/Velmora and
// ~/.config/Velmora (the application name alone, no organisation folder
// above it). Earlier versions kept them nested, Velmora/Velmora; their files
// are moved up once.

#include <QString>

namespace velmora::host {

// Moves the files of `<folder>/<nested>` into `<folder>` (a file that
// already exists there is kept, the nested one left in place) and removes
// the nested folder once it is empty. Answers the number of entries moved.
int moveNestedFolderUp(const QString &folder, const QString &nested);

// moveNestedFolderUp for the application-data and configuration folders,
// named after the application. Call once the application name is set.
void moveNestedAppFoldersUp();

} // namespace velmora::host
