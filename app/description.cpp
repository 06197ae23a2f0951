// The App's table for the bindings generator.
#include "app/app.h"
#include "shell/bindgen.h"

calvimere::shell::Description calvimere::shell::BindingDescription() {
  return calvimere::app::AppBindings().description();
}
