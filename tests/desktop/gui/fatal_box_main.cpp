// fatal_box_main: raises the fatal error "指定窗口尚未载入" the way the program does, so the
// test can look at the box and the exit status.
#include <gtk/gtk.h>

#include "app/backend.h"
#include "app/program.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    return 1;
  }
  tolvane::ReportFatalError(tolvane::MessageWindowNotLoaded());
}
