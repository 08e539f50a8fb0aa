#include "app/tolvane_app.h"

#include <QDir>
#include <QFont>
#include <QPixmap>

#include "app/main_dialog.h"
#include "app/submit_dialog.h"

CGatewayClientApp::CGatewayClientApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Tolvane");
  setWindowIcon(CGatewayClientDlg::AppIcon());
  // "宋体" at 9 points where it exists; a CJK font of this platform otherwise.
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  setFont(font);
}

bool CGatewayClientApp::InitInstance() {
  CGatewayClientDlg dialog(nullptr);
  dialog.exec();
  return false;
}

bool CGatewayClientApp::Screenshot(const QString& directory) {
  QDir().mkpath(directory);
  CGatewayClientDlg main(nullptr);
  main.show();
  processEvents();
  bool ok = main.grab().save(QDir(directory).filePath("main.png"));
  CSubmitDlg submit(nullptr);
  submit.show();
  processEvents();
  ok = submit.grab().save(QDir(directory).filePath("submit.png")) && ok;
  submit.hide();
  main.hide();
  return ok;
}
