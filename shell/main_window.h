#pragma once

#include <QWidget>
#include <functional>
#include <string>

namespace shell {

// The top-level window holding the web view; a fixed size when not resizable.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  MainWindow(std::string label, QWidget* content, int width, int height, bool resizable);

  const std::string& label() const { return label_; }
  void SetCloseRequestHandler(std::function<bool(const std::string& label)> handler) {
    close_request_ = std::move(handler);
  }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string label_;
  std::function<bool(const std::string& label)> close_request_;
};

}  // namespace shell
