// Program entry: the main window, the hidden progress window, and the message loop until the
// main window is closed.
#include <QApplication>

#include "Unit1.h"
#include "progress.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FUpdate = new TFUpdate();
  Fprogress = new TFprogress();
  FUpdate->show();
  const int rc = app.exec();
  delete Fprogress;
  Fprogress = nullptr;
  delete FUpdate;
  FUpdate = nullptr;
  return rc;
}
