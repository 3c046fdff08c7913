// The main window's controls as the handlers see them, named as the window definition names
// them. The backend owns the widgets; this only refers to them.
#pragma once

#include "ui/browser.h"
#include "ui/controls.h"
#include "ui/timer.h"

namespace tolvane {

struct MainControls {
  EditBox& 编辑框1;
  EditBox& 编辑框2;
  EditBox& 编辑框3;
  TransLabel& 透明标签1;
  PeriodicTimer& 时钟1;
  BrowserAddress& 超文本浏览框1;
};

}  // namespace tolvane
