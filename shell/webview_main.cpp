// The web view tests need the scheme registered and one QApplication for the whole run,
// offscreen, with every folder the engine writes to on a scratch folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <memory>

#include "shell/scheme.h"
#include "shell/testing/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // A child run (second start of the storage test) brings its folders along.
  std::unique_ptr<shell::testing::ScratchHome> home;
  if (!getenv("SHELL_TEST_KEEP_HOME")) {
    home = std::make_unique<shell::testing::ScratchHome>();
    home->Apply();
  }
  shell::RegisterAppScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
