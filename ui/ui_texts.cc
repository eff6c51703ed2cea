// TavUI's text table.
#include "ui/ui_texts.h"

#include <cstdarg>
#include <iterator>
#include <mutex>

#include "core/format_va.h"

namespace tav::ui {

namespace {

// ui_text looks entries up by int(UiText), so the order must match the enum; the null pair ends
// the table.
TAVSTR g_texts[] = {
    {"STR_WIZ", "%s 向导"},
    {"STR_OK", "确定"},
    {"STR_CANCEL", "取消"},
    {"STR_BACK", "上一步"},
    {"STR_NEXT", "下一步"},
    {"STR_FINISH", "完成"},
    {"STR_ERROR", "错误"},
    {"STR_WARN", "警告"},
    {"STR_INFO", "信息"},
    {"STR_CONFIRM", "确认"},
    {"STR_RETRY", "重试"},
    {"STR_IGNORE", "忽略"},
    {"STR_YES", "是"},
    {"STR_NO", "否"},
    {"STR_ABORT", "中止"},
    {"STR_STATIC_NAME", "名称:"},
    {"STR_STATIC_ENTRY_NAME", "请输入新的名称"},
    {"STR_BUILD_NUM", "发行代号:"},
    {"STR_ABOUT", "关于"},
    {"STR_PROGRESS_TITLE", "操作进度"},
    {"STR_PROGRESS_SUBTITLE", "当前操作信息。"},
    {"STR_CUR_PROGRESS", "当前进度:"},
    {"STR_TOTAL_PROGRESS", "总进度:"},
    {"STR_HIDE", "隐藏"},
    {"STR_DONE", "完成"},
    {"STR_EXIT", "退出"},
    {"STR_MSG_EXIT_WORK", "您确定要在当前操作完成之前退出吗?"},
    {"STR_STATUS_TEXT", "状态:"},
    {nullptr, nullptr},
};
// Catches a missing or extra entry, not a wrong order.
static_assert(std::size(g_texts) == size_t(UiText::kCount) + 1, "one entry per UiText, plus the end");

constexpr LanguageTable kTables[] = {{kUiLanguageModule, g_texts}};
std::once_flag g_once;

}  // namespace

const char* ui_text(UiText id) {
  // The first call from any thread fills the table from the language file exactly once; other
  // threads wait for that, and later calls only look the text up.
  std::call_once(g_once, [] { TavInitializeLang(g_texts, kUiLanguageModule); });
  return TavGetStr(g_texts, int(id));
}

QString ui_qtext(UiText id) { return qtext(ui_text(id)); }

QString qformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The result is read as UTF-8 by fromStdString, matching the table texts.
  const std::string text = format_va(format, args);
  va_end(args);
  return QString::fromStdString(text);
}

std::span<const LanguageTable> ui_language_tables() { return kTables; }

}  // namespace tav::ui
