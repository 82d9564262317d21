// Renders one SVG file into a PNG of a given size (used by the build to make
// the icon and illustration images from their SVG sources).
//
//   velmora_svg_render <in.svg> <out.png> <width> [height]

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char **argv)
{
    // The offscreen platform lets the tool run where there is no display; a platform already
    // chosen in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: velmora_svg_render <in.svg> <out.png> <width> [height]\n");
        // Exit code 2 marks wrong arguments; 1 marks an unreadable input or an unwritable output.
        return 2;
    }
    bool okWidth = false;
    bool okHeight = true;
    const int width = args.at(3).toInt(&okWidth);
    // Without a height the image is square: "in.svg out.png 64" renders 64×64.
    const int height = args.size() > 4 ? args.at(4).toInt(&okHeight) : width;
    if (!okWidth || !okHeight || width <= 0 || height <= 0) {
        std::fprintf(stderr, "velmora_svg_render: bad size\n");
        return 2;
    }
    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "velmora_svg_render: cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // Starts fully transparent, so areas the SVG leaves unpainted stay clear in the PNG.
    image.fill(Qt::transparent);
    {
        // The painter is scoped so that it ends before the image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The drawing is scaled to the whole width×height rectangle.
        renderer.render(&painter, QRectF(0, 0, width, height));
    }
    const QString out = args.at(2);
    // A folder that cannot be made shows up as the save failing below.
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!image.save(out, "PNG")) {
        std::fprintf(stderr, "velmora_svg_render: cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
