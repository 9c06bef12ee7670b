/*
 * Fills OsInfo from uname, Qt's system info and the system locale, with fixed Linux names and an
 * empty exe_extension.
 */
#include "os_info.h"

#include <sys/utsname.h>

#include <QLocale>
#include <QSysInfo>

namespace shell {

OsInfo CurrentOsInfo() {
  OsInfo info;
  info.os_type = "linux";
  info.family = "unix";
  info.platform = "linux";
  struct utsname u {};
  // If uname fails, arch stays empty.
  if (::uname(&u) == 0) {
    info.arch = u.machine;
  }
  info.version = QSysInfo::productVersion().toStdString();
  if (info.version.empty() || info.version == "unknown") {
    info.version = QSysInfo::kernelVersion().toStdString();
  }
  info.hostname = QSysInfo::machineHostName().toStdString();
  const QString bcp47 = QLocale::system().bcp47Name();
  // An empty or "C" locale leaves locale unset, which the page sees as null.
  if (!bcp47.isEmpty() && bcp47 != "C") {
    info.locale = bcp47.toStdString();
  }
  return info;
}

}  // namespace shell
