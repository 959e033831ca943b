// The toolkit's application object for all cases of a Windows test program that opens forms.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Toolkit.h"

struct ToolkitEnvironment : ::testing::Environment {
  explicit ToolkitEnvironment(const char* program) { std::strncpy(name, program, sizeof name - 1); }
  int argc = 1;
  char name[32] = {};
  char* argv[2] = {name, nullptr};
  std::unique_ptr<tk::TApplication> app;
  void SetUp() override { app = std::make_unique<tk::TApplication>(argc, argv); }
  void TearDown() override { app.reset(); }
};
