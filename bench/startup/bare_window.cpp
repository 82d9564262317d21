// The yardstick of the start-up bench: the least a Qt Widgets program does to
// put a 1280x800 window on screen.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Velmora"));
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
