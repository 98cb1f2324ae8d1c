// Draws the application icon at the sizes of the desktop's icon theme:
//   icon_sizes <picture.png> <theme dir> <name> <size>...
// writes <theme dir>/<n>x<n>/apps/<name>.png for each size. A build step;
// it fails (status 1, a line on stderr) when the picture can't be read or
// a file can't be written.
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QImage>
#include <QString>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: icon_sizes <picture.png> <theme dir> <name> <size>...\n");
    return 2;
  }
  QImage source(QString::fromLocal8Bit(argv[1]));
  if (source.isNull()) {
    std::fprintf(stderr, "icon_sizes: can't read %s\n", argv[1]);
    return 1;
  }
  source = source.convertToFormat(QImage::Format_ARGB32);
  const QString theme = QString::fromLocal8Bit(argv[2]);
  const QString name = QString::fromLocal8Bit(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > source.width() || size > source.height()) {
      std::fprintf(stderr, "icon_sizes: %s is not a size up to the picture's own\n", argv[i]);
      return 1;
    }
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(theme).arg(size);
    const QImage picture = size == source.width() && size == source.height()
                               ? source
                               : source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!QDir().mkpath(dir) || !picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG")) {
      std::fprintf(stderr, "icon_sizes: can't write the %dx%d picture under %s\n", size, size, argv[2]);
      return 1;
    }
  }
  return 0;
}
