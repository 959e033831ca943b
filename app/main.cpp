// Program entry: the main window, the hidden progress window it hands its single jobs to, and
// the message loop until the main window is closed.
#include <memory>

#include "Toolkit.h"
#include "Unit1.h"
#include "progress.h"
#include "system/StdFds.h"

int main(int argc, char** argv) {
  plat::OpenStandardStreams();
  tk::TApplication app(argc, argv);
  FUpdate = new TFUpdate();
  auto progress = std::make_unique<TFprogress>();
  FUpdate->SetProgressWindow(progress.get());
  FUpdate->Show();
  const int rc = tk::Run(FUpdate->Form());
  // The progress window follows the main window's session: it goes first.
  FUpdate->SetProgressWindow(nullptr);
  progress.reset();
  delete FUpdate;
  FUpdate = nullptr;
  return rc;
}
