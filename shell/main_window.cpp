/*
 * Places the web content in a margin-free layout and lets a close-request handler, given the
 * window's label, keep the window open.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace shell {

MainWindow::MainWindow(std::string label, QWidget* content, int width, int height, bool resizable)
    : label_(std::move(label)) {
  auto* layout = new QVBoxLayout(this);  // owned by the window
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(content);
  if (resizable) {
    resize(width, height);
  } else {
    setFixedSize(width, height);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A handler that returns true ignores the close; with none set the window closes.
  if (close_request_ && close_request_(label_)) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace shell
