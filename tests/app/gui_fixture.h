// Disk images for the GUI tests, made by tests/fixtures/test_disk.sh in a directory of the test.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tav::gui_test {

// "make" (FAT32, ext4 and NTFS on MBR, 70 MiB) or "big" (one ext4 partition with `mib` MiB of
// random data). Empty when the fixture's tools are missing.
inline QString make_fixture_disk(const QString& dir, const QString& name, const QString& kind, int mib = 8) {
  const QString path = dir + "/" + name;
  QStringList args{QStringLiteral(TAV_SOURCE_DIR "/tests/fixtures/test_disk.sh"), kind, path};
  if (kind == "make") args << "mbr" << dir + "/" + name + ".state";
  if (kind == "big") args << QString::number(mib);
  QProcess p;
  p.start("bash", args);
  if (!p.waitForFinished(120000) || p.exitCode() != 0) return QString();
  return path;
}

}  // namespace tav::gui_test
