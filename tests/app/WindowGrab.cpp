// Saves what an X display shows of one window, named by its title, to a PNG file:
//   windowGrab TITLE OUTPUT.png
// Waits up to 20 seconds for a window of that title on $DISPLAY (any client's, the largest found
// with xwininfo) and for it to be painted; exits non-zero when none appears or it stays blank.

#include "Drawn.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>
#include <cstdio>

namespace {

// The id of the largest window with this title, or 0 (a toolkit also names its hidden helper
// windows after the application).
WId windowNamed(const QString& title) {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(5000) || xwininfo.exitCode() != 0) {
        return 0;
    }
    // '     0x200006 "Tarnvold": ("Tarnvold" "Tarnvold")  320x284+0+0  +0+0'
    const QRegularExpression line(QStringLiteral("^\\s*(0x[0-9a-f]+) \"%1\":.*\\s(\\d+)x(\\d+)[+-]")
                                      .arg(QRegularExpression::escape(title)),
                                  QRegularExpression::MultilineOption);
    WId largest = 0;
    long long largestArea = 0;
    auto matches = line.globalMatch(QString::fromLocal8Bit(xwininfo.readAllStandardOutput()));
    while (matches.hasNext()) {
        const auto match = matches.next();
        const long long area = match.captured(2).toLongLong() * match.captured(3).toLongLong();
        if (area > largestArea) {
            largestArea = area;
            largest = match.captured(1).toULongLong(nullptr, 16);
        }
    }
    return largest;
}

// An unpainted window shows one or two colours, a toolkit's helper window a few pixels.
bool painted(const QImage& image) {
    return image.width() > 50 && image.height() > 50 && tarnvold::test::drawn(image);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: windowGrab TITLE OUTPUT.png\n");
        return 2;
    }
    const QString title = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    QImage image;
    for (int attempt = 0; attempt < 40 && !painted(image); ++attempt) {
        QThread::msleep(500);
        if (const WId window = windowNamed(title)) {
            image = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
        }
    }
    if (!painted(image)) {
        std::fprintf(stderr, "windowGrab: no painted window titled \"%s\" on the display\n",
                     argv[1]);
        return 1;
    }
    QDir().mkpath(QFileInfo(output).absolutePath());
    if (!image.save(output)) {
        std::fprintf(stderr, "windowGrab: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s (%dx%d)\n", argv[2], image.width(), image.height());
    return 0;
}
