// TavUI's user-visible texts: its table with built-in Chinese texts, filled from the language
// file's "TavUI.dll" section on first use, and the small conversions every window needs between
// the tables' UTF-8 printf texts and Qt's strings. TavUI.
#pragma once

#include <QString>

#include <span>

#include "core/language.h"

namespace tav::ui {

enum class UiText : int {
  kWiz,
  kOk,
  kCancel,
  kBack,
  kNext,
  kFinish,
  kError,
  kWarn,
  kInfo,
  kConfirm,
  kRetry,
  kIgnore,
  kYes,
  kNo,
  kAbort,
  kStaticName,
  kStaticEntryName,
  kBuildNum,
  kAbout,
  kProgressTitle,
  kProgressSubtitle,
  kCurProgress,
  kTotalProgress,
  kHide,
  kDone,
  kExit,
  kMsgExitWork,
  kStatusText,
  kCount,
};

inline constexpr char kUiLanguageModule[] = "TavUI.dll";

const char* ui_text(UiText id);
QString ui_qtext(UiText id);

// A table text (UTF-8) as a QString.
inline QString qtext(const char* text) { return QString::fromUtf8(text); }
// printf-style formatting of a table text; the text is the language's, its conversions were
// checked against the built-in text when the table was filled.
QString qformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::span<const LanguageTable> ui_language_tables();

}  // namespace tav::ui
