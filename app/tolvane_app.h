// CGatewayClientApp: the application object. InitInstance runs the main
// dialog modally; the program ends when it closes.
#pragma once

#include <QApplication>

class CGatewayClientApp : public QApplication {
 public:
  CGatewayClientApp(int& argc, char** argv);
  bool InitInstance();
  // Renders the main dialog and the submit dialog into DIR/main.png and
  // DIR/submit.png; false when a file cannot be written.
  bool Screenshot(const QString& directory);
};
