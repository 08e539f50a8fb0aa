// CGatewayClientApp: the application object. InitInstance runs the main
// dialog modally; the program ends when it closes.
#pragma once

#include <QApplication>

class CGatewayClientApp : public QApplication {
 public:
  CGatewayClientApp(int& argc, char** argv);
  bool InitInstance();
  // Renders the main dialog and the submit dialog into DIR/main.png and
  // DIR/submit.png, and the main dialog while it connects to a gateway that
  // never answers into DIR/connecting.png (with settings of its own in a
  // temporary home); false when a file cannot be written.
  bool Screenshot(const QString& directory);
};

// Installs Qt's own Chinese translation (qtbase_zh_CN: the message boxes'
// buttons, the fields' context menus); false when it is not installed.
bool InstallQtTranslation(QCoreApplication* app);
