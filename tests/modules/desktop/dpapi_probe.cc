// Runs one script expression against the dpapi module and prints its value, so that tests
// can call the module from other processes and inside a session bus of their own.
// Usage: dpapi_probe <key folder> <expression>; the value is printed on a line of its own
// after "RESULT:", since the engine logger writes to standard output too.
#include <iostream>
#include <memory>
#include <string>

#include "engine/qjs.h"
#include "modules/desktop/dpapi_module.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto runtime = std::make_shared<qjs::Runtime>();
  auto context = std::make_shared<qjs::Context>(runtime);
  install_dpapi_module(context, argv[1]);
  try {
    context->eval("import * as dpapi from 'dpapi'; globalThis.dpapi = dpapi;", "<probe>", JS_EVAL_TYPE_MODULE);
    JSContext* pending = nullptr;
    while (JS_IsJobPending(runtime->rt)) JS_ExecutePendingJob(runtime->rt, &pending);
    const std::string value = context->eval(argv[2], "<probe>").toString();
    std::cout << "RESULT:" << value << std::endl;
  } catch (const qjs::exception&) {
    std::cout << "throws " << context->getException().toString() << std::flush;
    return 1;
  }
  return 0;
}
