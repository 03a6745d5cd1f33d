// A build without a windowing toolkit: loading always fails, so the overlay turns itself off
// and --settings prints its one line.
#include "ui/toolkit.hpp"

namespace ui {

ToolkitLoader native_toolkit() {
  return {"GTK", []() -> std::unique_ptr<Toolkit> { throw ToolkitError("библиотека GTK 3 не собрана в этой сборке"); }};
}

}  // namespace ui
