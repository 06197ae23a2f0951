// The test object's table for the bindings generator.
#include "shell/bindgen.h"
#include "shell/testapp/testobject.h"

calvimere::shell::Description calvimere::shell::BindingDescription() { return testapp::TestBindings().description(); }
