// TavRescue's text table.
#include "rescue/rescue_texts.h"

#include <iterator>
#include <mutex>

namespace tav::rescue {

namespace {

// The entries must stay in RescueText order, because rescue_text indexes by the enum value; the
// final null pair ends the table.
TAVSTR g_texts[] = {
    {"STR_INVAL_CMDLINE", "无效的命令行参数！"},
    {"STR_BASELINE_SNAP", "基准进度"},
    {"STR_SNAP_NAME", "新进度"},
    {"STR_SNAP_BASE", "基准进度"},
    {"STR_SNAP_INCR", "增量进度"},
    {"STR_SNAP_DIFF", "差异进度"},
    {"STR_RESTORE_CONFIRM",
     "使用此系统恢复程序，电脑将恢复到指定时间点，此时间点后安装和创建的程序或文件都将被删除.您确定要恢复吗？"},
    {"STR_ALREADY_INSTALLED", "%s已经安装。"},
    {"STR_CONFIRM_UNINST", "您确定要卸载%s吗?"},
    {"STR_UNINST_FINISH", "%s已经卸载。"},
    {"STR_CANNOT_UNINST", "%s没有安装，无需卸载。"},
    {"STR_INST_FINISH", "%s安装完成。"},
    {"STR_SEL_TIME_POINT", "请选择要恢复到的时间点："},
    {"STR_BAK_NOW", "创建新进度"},
    {"STR_FILE_NOT_EXIST", "文件不存在：%s"},
    {"STR_EXPLAIN_SEL_SYSBAK2", "没有找到可以恢复的备份：%s"},
    {"STR_BAK_IN_RESCUE", "系统分区正在使用中，将在下次启动时进入恢复系统进行备份。现在重新启动吗？"},
    {"STR_RES_IN_RESCUE", "系统分区正在使用中，将在下次启动时进入恢复系统进行恢复。现在重新启动吗？"},
    {nullptr, nullptr},
};
// Adding a RescueText without a matching entry here fails at compile time.
static_assert(std::size(g_texts) == size_t(RescueText::kCount) + 1, "one entry per RescueText, plus the end");

constexpr LanguageTable kTables[] = {{kRescueLanguageModule, g_texts}};
std::once_flag g_once;

}  // namespace

const char* rescue_text(RescueText id) {
  // The first call fills the table from the language file once, even when several threads call at
  // the same time; later calls only look up the entry.
  std::call_once(g_once, [] { TavInitializeLang(g_texts, kRescueLanguageModule); });
  return TavGetStr(g_texts, int(id));
}

// Returns the one table, named by the module, that holds this program's texts.
std::span<const LanguageTable> rescue_language_tables() { return kTables; }

}  // namespace tav::rescue
