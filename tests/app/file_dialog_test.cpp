#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>

#include "FileDialog.h"
#include "QtToolkit.h"
#include "Unit1.h"

namespace {
struct CannedAnswer {
  explicit CannedAnswer(TFileDialog::TAnswer a) { TFileDialog::AnswerForTests = std::move(a); }
  ~CannedAnswer() { TFileDialog::AnswerForTests = nullptr; }
};
}  // namespace

TEST(FileDialog, FilterBecomesQtNameFilters) {
  EXPECT_EQ(tkqt::NameFilters("Firmware for QX40528 (*.sim)|*.sim"),
            QStringList{"Firmware for QX40528 (*.sim)"});
  EXPECT_EQ(tkqt::NameFilters("Images|*.bin;*.b79|All files|*"),
            (QStringList{"Images (*.bin *.b79)", "All files (*)"}));
  EXPECT_TRUE(tkqt::NameFilters("").isEmpty());
}

TEST(FileDialog, AnsweredNameGetsTheDefaultExtensionOnlyWhenItHasNone) {
  TSaveDialog d;
  d.DefaultExt = ".bin";
  d.FileName = "/untouched";
  {
    CannedAnswer cancel([](const TFileDialog&) { return std::nullopt; });
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.FileName, "/untouched");
  }
  const struct {
    std::string typed, chosen;
  } cases[] = {{"/tmp/dump", "/tmp/dump.bin"},
               {"/tmp/dump.b79", "/tmp/dump.b79"},
               {"dump", QDir::current().absoluteFilePath("dump.bin").toStdString()}};
  for (const auto& c : cases) {
    CannedAnswer answer([&](const TFileDialog&) { return c.typed; });
    EXPECT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName, c.chosen) << c.typed;
  }
}

// The real dialog, dismissed as soon as it runs: it must carry the settings.
TEST(FileDialog, RealDialogCarriesTheSettingsAndReturnsTheTypedName) {
  for (bool save : {false, true}) {
    std::unique_ptr<TFileDialog> d;
    if (save)
      d = std::make_unique<TSaveDialog>();
    else
      d = std::make_unique<TOpenDialog>();
    d->Filter = "Firmware for QX40528 (*.sim)|*.sim";
    d->DefaultExt = save ? ".bin" : "";
    d->InitialDir = QDir::tempPath().toStdString();
    bool seen = false;
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      seen = true;
      EXPECT_EQ(dlg->nameFilters(), QStringList{"Firmware for QX40528 (*.sim)"});
      EXPECT_EQ(QDir(dlg->directory()).canonicalPath(), QDir(QDir::tempPath()).canonicalPath());
      EXPECT_EQ(dlg->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
      // A name of a file that does not exist is accepted, and nothing asks about overwriting.
      EXPECT_EQ(dlg->fileMode(), QFileDialog::AnyFile);
      if (save) {
        EXPECT_TRUE(dlg->testOption(QFileDialog::DontConfirmOverwrite));
      }
      dlg->selectFile("qx-missing-image");
      static_cast<QDialog*>(dlg)->accept();  // QFileDialog::accept reads the typed name
    });
    ASSERT_TRUE(d->Execute());
    EXPECT_TRUE(seen);
    EXPECT_EQ(d->FileName, QDir(QDir::tempPath())
                               .absoluteFilePath(save ? "qx-missing-image.bin" : "qx-missing-image")
                               .toStdString());
  }
}

// The window's own open dialog, run for real: an image is any file, so all files are offered
// after the firmware's own filter, which comes first and is the one chosen.
TEST(FileDialog, WindowOffersTheFirmwareFilterThenAllFiles) {
  TFUpdate form;
  QStringList filters;
  QString selected;
  QTimer::singleShot(0, [&] {
    auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    filters = dlg->nameFilters();
    selected = dlg->selectedNameFilter();
    dlg->reject();
  });
  EXPECT_FALSE(form.OpenDialog1.Execute(&form.Form()));
  EXPECT_EQ(filters, (QStringList{"Firmware for QX40528 (*.sim)", "All files (*)"}));
  EXPECT_EQ(selected, "Firmware for QX40528 (*.sim)");
}
