/*
 * Turns oneDNN status codes into names and raised errors, so the layers never handle a status
 * themselves.
 */
#include "layers/dnnl_status.h"

#include <string>

#include "platform/errors.h"
#include "platform/print.h"

const char* dnnlStatusName(int32_t status) {
  switch (status) {
    case 0: return "dnnl_success";
    case 1: return "dnnl_out_of_memory";
    case 2: return "dnnl_invalid_arguments";
    case 3: return "dnnl_unimplemented";
    case 4: return "dnnl_iterator_ends";
    case 5: return "dnnl_runtime_error";
    case 6: return "dnnl_not_required";
    default: return "";
  }
}

void checkDnnl(dnnl_status_t status, const char* call, const char* tag, bool verbose) {
  // Printed before the check, so a verbose run shows the step line for successful calls too.
  if (verbose && tag != nullptr) printLine(tag, dnnlStatusName(status));
  if (status == dnnl_success) return;
  std::string message = std::string("oneDNN call ") + (call ? call : "?") + " failed";
  if (tag != nullptr) {
    std::string step(tag);
    while (!step.empty() && (step.back() == ' ' || step.back() == ':')) step.pop_back();
    message += " at step " + step;
  }
  const char* name = dnnlStatusName(status);
  // A code outside 0..6 has an empty name, so the message carries its number instead, as "status
  // 7".
  message += std::string(": ") + (*name ? name : ("status " + std::to_string(static_cast<int>(status))).c_str());
  raiseError(status == dnnl_out_of_memory ? ErrorKind::resource_exhausted : ErrorKind::value_error, message);
}

void verboseLine(bool verbose, const char* text) {
  if (verbose) printLine(text);
}

