// agent-mnera: the desktop shell, a tray application whose window shows the web UI.
#include "app/shell_app.h"

int main(int argc, char** argv) { return mnera::shell::run_desktop_app(argc, argv); }
