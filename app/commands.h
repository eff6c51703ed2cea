// The commands of the main program: menu items, page buttons and command-line switches all end
// in one of these. The main program (TavWin).
#pragma once

namespace tav::app {

enum Command : int {
  kCmdNone = 0,
  kCmdBackupDisk = 32771,
  kCmdBackupFile = 32772,
  kCmdRestoreDisk = 32773,
  kCmdRestoreFile = 32774,
  kCmdMount = 32775,
  kCmdUnmount = 32776,
  kCmdValidate = 32777,
  kCmdClone = 32778,
  kCmdOptions = 32779,
  kCmdSite = 32780,
  kCmdSupport = 32781,
  kCmdCheckUpdate = 32782,
  kCmdHelp = 32783,
  kCmdAbout = 32784,
  kCmdMediaCd = 32810,
  kCmdMediaIso = 32811,
  kCmdMediaUsb = 32812,
  kCmdTaskWizard = 32830,
  // The "cd_" variants of the command line.
  kCmdCdBackup = 2000,
  kCmdCdRestore = 2001,
  kCmdCdValidate = 2002,
  kCmdCdClone = 2003,
};

// The commands whose wizards this version has; the others are shown disabled.
bool command_available(int command);

}  // namespace tav::app
