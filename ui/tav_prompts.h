// The small prompt dialogs and the About box. TavUI.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tav::ui {

// A warning with `text` above a list of `strings`. 1 when closed with OK, else 0.
int TavPromptDlg(const QString& text, const QStringList& strings);

// Asks for a name, starting with `name`. OK is enabled only while the text, trimmed of white
// space at both ends, is not empty, and stores the trimmed text (at most 260 characters). 1 and
// the new name on OK; 0 and `name` unchanged otherwise.
int TavGetNameDlg(const QString& title, QString& name);

// The About box of the program: `product` and `version`, the build text and a link. Only one is
// open at a time: asking again brings the open one to the front.
void TavAbout(const QString& product, const QString& version, const QString& build, const QString& site);

}  // namespace tav::ui
