#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  // Also when listed or run by hand: the window tests never need a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A closed window must not end the event loops of later tests.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
