// posix/services.cpp: Linux has no global key hooks, window handles or clipboard that the
// engine can use without a desktop session, so every loader reports the facility missing.
#include <string>

#include "platform/desktop.hpp"

namespace platform {

Services system_services() {
  Services s;
  s.keyboard = []() -> std::shared_ptr<Keyboard> {
    throw FacilityUnavailable("глобальные хуки клавиатуры есть только в сборке для Windows");
  };
  s.mouse = []() -> std::shared_ptr<Mouse> {
    throw FacilityUnavailable("глобальные хуки мыши есть только в сборке для Windows");
  };
  s.windows = []() -> std::shared_ptr<WindowFunctions> {
    throw FacilityUnavailable("оконные функции есть только в сборке для Windows");
  };
  s.clipboard = []() -> std::shared_ptr<Clipboard> {
    throw FacilityUnavailable("буфер обмена есть только в сборке для Windows");
  };
  s.quartz = []() -> std::shared_ptr<mac::Quartz> {
    throw FacilityUnavailable("привязки Quartz в этой сборке отсутствуют");
  };
  s.appkit = []() -> std::shared_ptr<mac::AppKit> {
    throw FacilityUnavailable("привязки AppKit в этой сборке отсутствуют");
  };
  return s;
}

}  // namespace platform
