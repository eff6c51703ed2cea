// The archive page.
#include "app/sel_archive_page.h"

#include <QCompleter>
#include <QDir>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app_texts.h"
#include "app/backup_wizard_data.h"
#include "app/info_view.h"
#include "app/overwrite_dialog.h"
#include "disk/part_record.h"
#include "format/image_name.h"
#include "image/image_catalogue.h"
#include "services/display_format.h"
#include "ui/flat_controls.h"
#include "ui/skin.h"
#include "ui/tav_msgbox.h"
#include "ui/tav_prompts.h"
#include "ui/tav_wizard.h"
#include "ui/ui_texts.h"

namespace tav::app {

namespace {

// Backup type codes: 1 is full, 2 incremental, 3 differential; any other code reads as unknown.
QString mode_name(uint32_t mode) {
  switch (mode) {
    case 1: return app_qtext(AppText::kBackTypeFull);
    case 2: return app_qtext(AppText::kBackTypeIncr);
    case 3: return app_qtext(AppText::kBackTypeDiff);
    default: return app_qtext(AppText::kUnknow);
  }
}

// Compression codes 0–2 map to none, normal and high; any other code reads as unknown.
QString compression_name(uint32_t level) {
  switch (level) {
    case 0: return app_qtext(AppText::kComprNone);
    case 1: return app_qtext(AppText::kComprNormal);
    case 2: return app_qtext(AppText::kComprHigh);
    default: return app_qtext(AppText::kUnknow);
  }
}

// Ends with a slash so the field shows a folder path.
QString home_folder() { return QDir::homePath() + "/"; }

}  // namespace

QString compression_text(uint32_t level) { return compression_name(level); }
QString backup_mode_text(uint32_t mode) { return mode_name(mode); }

// The tree and the file name field are kept in step. Choosing in the tree writes the path into the
// field, and typing a path moves the tree; syncing_ stops the tree's own move from writing back
// into the field.
CSelArchivePage::CSelArchivePage(BackupWizardData* data, QWidget* parent) : CTavPage(parent), data_(data) {
  SetHeader(app_qtext(AppText::kSelarchTitleBak), app_qtext(AppText::kSelarchSubtitleBak));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 6, 12, 10);
  layout->setSpacing(6);
  auto* bar = new QToolBar(this);
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(16, 16));
  QAction* make = bar->addAction(ui::skin::icon("folder"), app_qtext(AppText::kMenuNewFolder));
  new_folder_ = qobject_cast<QToolButton*>(bar->widgetForAction(make));
  new_folder_->setObjectName("newFolder");
  QAction* again = bar->addAction(ui::skin::icon("refresh"), app_qtext(AppText::kMenuLogRefresh));
  bar->widgetForAction(again)->setObjectName("refresh");
  layout->addWidget(bar);

  auto* split = new QSplitter(Qt::Horizontal, this);
  // Shows folders and .ego files in either case. With name-filter disabling off, other files are
  // hidden rather than greyed out.
  model_ = new QFileSystemModel(this);
  model_->setRootPath("/");
  model_->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
  model_->setNameFilters({"*.ego", "*.EGO"});
  model_->setNameFilterDisables(false);
  tree_ = new QTreeView(split);
  tree_->setObjectName("folderTree");
  tree_->setModel(model_);
  // Only the name column is shown.
  for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
  tree_->header()->hide();
  info_ = new CInfoView(split);
  split->addWidget(tree_);
  split->addWidget(info_);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setChildrenCollapsible(false);
  layout->addWidget(split, 1);

  auto* row = new QHBoxLayout;
  auto* label = new QLabel(app_qtext(AppText::kStaticFilename), this);
  label->setObjectName("fileNameLabel");
  edit_ = new QLineEdit(this);
  edit_->setObjectName("fileName");
  // A second model, owned by the edit, feeds the path completer.
  auto* completion = new QFileSystemModel(edit_);
  completion->setRootPath("/");
  edit_->setCompleter(new QCompleter(completion, edit_));
  row->addWidget(label);
  row->addWidget(edit_, 1);
  layout->addLayout(row);

  connect(make, &QAction::triggered, this, &CSelArchivePage::new_folder);
  connect(again, &QAction::triggered, this, &CSelArchivePage::refresh);
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
    if (syncing_) return;
    QString path = model_->filePath(index);
    // Folders get a trailing slash, so the field holds a folder with no file name yet.
    if (model_->isDir(index)) path += "/";
    edit_->setText(path);
    edit_->setCursorPosition(int(path.size()));
  });
  connect(edit_, &QLineEdit::textChanged, this, [this] { analyse(); });
}

void CSelArchivePage::OnSetActive() {
  // An empty field starts at the home folder. The cache is cleared so the path is checked again,
  // because the check also depends on the selected partitions.
  if (edit_->text().isEmpty()) edit_->setText(home_folder());
  analysed_.clear();
  analyse();
}

QString CSelArchivePage::tip_for(const ArchiveVerdict& v) const {
  const QString folder = QString::fromStdString(path_.folder);
  switch (v.problem) {
    case ArchiveProblem::kNone:
      if (v.new_folder) return ui::qformat(app_text(AppText::kFileSelNewFolder), path_.folder.c_str());
      return app_qtext(AppText::kClickNextContinue);
    case ArchiveProblem::kNoName:
      // With no name yet, the hint depends on the backup mode: 2 incremental, 3 differential,
      // anything else full.
      return app_qtext(data_->backupMode == 2   ? AppText::kFileSelIncr
                       : data_->backupMode == 3 ? AppText::kFileSelDiff
                                                : AppText::kFileSelFull);
    case ArchiveProblem::kInvalidChar:
      return app_qtext(AppText::kHasInvalChar) + QStringLiteral("\n\\ : * ? \" < > |");
    case ArchiveProblem::kNoFolder: return ui::qformat(app_text(AppText::kFileSelNoFolder), path_.folder.c_str());
    case ArchiveProblem::kReadOnly: return app_qtext(AppText::kFileSelReadonlyPart);
    case ArchiveProblem::kOnBackupPartition: return app_qtext(AppText::kFileSelBackPart);
    case ArchiveProblem::kNeedExisting: return app_qtext(AppText::kFileSelNeedExisting);
    case ArchiveProblem::kNotDiskImage: return app_qtext(AppText::kTipSelDiskarch);
  }
  return QString();
}

void CSelArchivePage::analyse() {
  const QString text = edit_->text().trimmed();
  // Repeated analysis is skipped while the trimmed text is unchanged; an empty text is analysed
  // every time.
  if (text == analysed_ && !analysed_.isEmpty()) return;
  analysed_ = text;
  path_ = analyse_archive_path(text.toStdString());
  std::vector<std::string> mount_points;
  // The mount points of the partitions being backed up go to the check along with the path.
  for (BACKUP_PARTITION_INFO* p : selected_partitions(*data_)) {
    if (!p->mount_point.empty()) mount_points.push_back(p->mount_point);
  }
  verdict_ = check_archive_path(path_, data_->backupMode, mount_points);
  if (path_.folder_exists) {
    // The tree shows the typed folder.
    const QModelIndex at = model_->index(QString::fromStdString(path_.folder));
    if (at.isValid() && at != tree_->currentIndex()) {
      // Set while the tree is moved, so its change handler does not rewrite the field being
      // analysed.
      syncing_ = true;
      tree_->setCurrentIndex(at);
      tree_->expand(at);
      tree_->scrollTo(at);
      syncing_ = false;
    }
  }
  // New Folder needs an existing folder that this process can write to.
  new_folder_->setEnabled(path_.folder_exists && ::access(path_.folder.c_str(), W_OK) == 0);
  show_path_info();
  info_->set_tip(tip_for(verdict_));
  // Asks the wizard to refresh its buttons after the verdict has changed.
  if (ui::CTavWizard* w = GetWizard()) w->update_buttons();
}

// The info pane shows one of four things: a readable image's header details; else an existing file
// with its size; else a name for a new image in its folder; else just the folder.
void CSelArchivePage::show_path_info() {
  if (path_.disk_image && path_.file_exists) {
    IMAGEFILE_INFO facts;
    // Only a return of 1 counts as a readable image; anything else falls through to the plain-file
    // view.
    if (libtavimg_get_imagefile_info(path_.file.c_str(), &facts, true) == 1) {
      info_->show_item(ui::skin::icon("backup"), QString::fromStdString(path_.name), app_qtext(AppText::kTipIsDiskbak));
      ui::CTavInfo* info = info_->info();
      info->AddItem(app_qtext(AppText::kBakDate),
                    QString::fromStdString(TavFormatTime(TavImgTimeToFileTime(uint32_t(facts.create_time)))));
      info->AddItem(app_qtext(AppText::kBakMode), mode_name(facts.backup_type));
      info->AddItem(app_qtext(AppText::kComprlevel), compression_name(facts.compress_mode));
      info->AddItem(app_qtext(AppText::kBakfileSequence), QString::number(facts.vol));
      info->AddItem(app_qtext(AppText::kComment), facts.comment.empty() ? app_qtext(AppText::kNoComment)
                                                                        : QString::fromStdString(facts.comment));
      return;
    }
  }
  if (path_.file_exists) {
    struct stat st {};
    ::stat(path_.file.c_str(), &st);
    info_->show_item(ui::skin::icon("file_backup"), QString::fromStdString(path_.name),
                     app_qtext(AppText::kTipIsInvalidbak));
    info_->info()->AddItem(app_qtext(AppText::kFileSize), size_text(uint64_t(st.st_size)));
    return;
  }
  if (path_.disk_image) {
    info_->show_item(ui::skin::icon("backup"), QString::fromStdString(path_.base), app_qtext(AppText::kTipIsDiskbak));
    info_->info()->AddItem(app_qtext(AppText::kFolder), QString::fromStdString(path_.folder));
    return;
  }
  info_->show_item(ui::skin::icon("folder"), QString::fromStdString(path_.folder), QString());
  if (!path_.name.empty()) info_->info()->AddItem(app_qtext(AppText::kBakName), QString::fromStdString(path_.base));
}

// Asks for a name (anything but 1 from the dialog cancels) and creates the folder in the current
// folder with mode 0755. The field then moves into the new folder and keeps the typed file name.
void CSelArchivePage::new_folder() {
  if (!path_.folder_exists) return;
  QString name = app_qtext(AppText::kNewFolder);
  if (ui::TavGetNameDlg(app_qtext(AppText::kMenuNewFolder), name) != 1) return;
  const std::string made = path_.folder + name.toStdString();
  if (::mkdir(made.c_str(), 0755) != 0) {
    ui::TavMsgBox(0, app_text(AppText::kNewFolderFail), made.c_str());
    return;
  }
  edit_->setText(QString::fromStdString(made + "/") + QString::fromStdString(path_.name));
  refresh();
}

void CSelArchivePage::refresh() {
  const QString text = edit_->text();
  // Setting the root path to empty and back makes the model read the file system again.
  model_->setRootPath("");
  model_->setRootPath("/");
  const QModelIndex at = model_->index(QString::fromStdString(path_.folder));
  if (at.isValid()) tree_->setCurrentIndex(at);
  // The text is put back because moving the tree's current index writes the tree's path into the
  // field.
  edit_->setText(text);
  analysed_.clear();
  analyse();
}

// Acts only for a full backup (mode 1) into an existing folder where volumes of this name exist.
// Append keeps the set and marks the backup as appended. Overwrite deletes each listed file,
// counting files that are already gone as deleted, and fails with a list of the files it could not
// delete. Any other answer cancels. The result tells whether the wizard may go on.
bool CSelArchivePage::settle_existing_set() {
  if (data_->backupMode != 1 || path_.folder.empty() || !path_.folder_exists) return true;
  std::vector<img::VolumeFileName> found;
  if (!img::list_volume_names(path_.folder, path_.base, false, &found).is_ok() || found.empty()) return true;
  QStringList names;
  for (const img::VolumeFileName& f : found) names << QString::fromStdString(path_.folder + f.name);
  COverWriteDlg dlg(names, this);
  const int choice = dlg.exec();
  if (choice == COverWriteDlg::kAppend) {
    data_->appendToImage = 1;
    return true;
  }
  if (choice != COverWriteDlg::kOverwrite) return false;
  QStringList kept;
  for (const QString& name : names) {
    if (::unlink(name.toUtf8().constData()) != 0 && errno != ENOENT) kept << name;
  }
  if (!kept.isEmpty()) {
    QString text = app_qtext(AppText::kCannotDelFile);
    for (const QString& name : kept) text += "\n" + name;
    ui::TavMsgBox(text, 0);
    return false;
  }
  data_->appendToImage = 0;
  return true;
}

int CSelArchivePage::OnWizardNext() {
  analysed_.clear();
  analyse();
  // Returns -1 to refuse Next and 0 to accept it.
  if (!verdict_.valid) return -1;
  data_->imageDisplayName = path_.file;
  data_->imageDir = path_.folder;
  data_->imageName = path_.base;
  // Set to append when the path is a disk image; settle_existing_set can then change this for a
  // full backup.
  data_->appendToImage = path_.disk_image ? 1 : 0;
  if (!settle_existing_set()) return -1;
  if (data_->appendToImage || data_->backupMode != 1) {
    // The set must load: its snapshots are what this backup adds to.
    STORAGE_DATA* storage = libtavimg_get_storage_data();
    // The set is loaded only as a check and unloaded at once; any nonzero result refuses Next.
    const int loaded = libtavimg_load_image2(storage, path_.folder.c_str(), path_.base.c_str(), 0);
    libtavimg_unload_image(storage);
    if (loaded != 0) {
      ui::TavMsgBox(5, app_text(AppText::kLoadImageFail), path_.file.c_str());
      return -1;
    }
  }
  return 0;
}

}  // namespace tav::app
