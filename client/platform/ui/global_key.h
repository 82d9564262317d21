#pragma once

#include <QPointer>
#include <QWidget>

namespace velmora::ui {

// A key that names one view across rebuilds: whoever holds the key reaches
// the view that currently carries it (null while none does).
template <typename T>
class GlobalKey {
public:
    T *current() const { return m_current.data(); }
    void attach(T *view) { m_current = view; }

private:
    QPointer<T> m_current;
};

} // namespace velmora::ui
