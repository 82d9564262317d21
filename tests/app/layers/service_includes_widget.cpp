// Must not build: a service's source includes a widget.
#include <QWidget>
