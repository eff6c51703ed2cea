// TavRescue's user-visible texts: its table with built-in Chinese texts, filled from the language
// file's "TavRescue.exe" section on first use. Rescue program (TavRescue).
#pragma once

#include <span>

#include "core/language.h"

namespace tav::rescue {

enum class RescueText : int {
  kInvalidCommandLine,
  kBaselineSnap,
  kSnapName,
  kSnapBase,
  kSnapIncr,
  kSnapDiff,
  kRestoreConfirm,
  kAlreadyInstalled,
  kConfirmUninstall,
  kUninstallFinished,
  kCannotUninstall,
  kInstallFinished,
  kSelectTimePoint,
  kBackupNow,
  kFileNotExist,
  kNoBackupFound,
  kBackupInRescue,
  kRestoreInRescue,
  kCount,
};

inline constexpr char kRescueLanguageModule[] = "TavRescue.exe";
// The product's name in the texts that name it.
inline constexpr char kProductName[] = "Ostvale一键恢复";

const char* rescue_text(RescueText id);
std::span<const LanguageTable> rescue_language_tables();

}  // namespace tav::rescue
