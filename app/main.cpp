// Program entry: the main window, the hidden progress window, and the message loop until the
// main window is closed.
#include "Toolkit.h"
#include "Unit1.h"
#include "progress.h"
#include "system/StdFds.h"

int main(int argc, char** argv) {
  plat::OpenStandardStreams();
  tk::TApplication app(argc, argv);
  FUpdate = new TFUpdate();
  Fprogress = new TFprogress();
  FUpdate->Show();
  const int rc = tk::Run(FUpdate->Form());
  delete Fprogress;
  Fprogress = nullptr;
  delete FUpdate;
  FUpdate = nullptr;
  return rc;
}
