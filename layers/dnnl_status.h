// oneDNN status names and the one check every oneDNN call goes through.
//
// checkDnnl: with verbose set it first prints the call's step line (the tag followed at once by the status name),
// then raises on failure: resource_exhausted for dnnl_out_of_memory, value_error for any other status, the message
// naming the call, the step and the status. Nothing above layers/ sees a status.
#pragma once

#include <oneapi/dnnl/dnnl.h>

#include <cstdint>

// "dnnl_success" .. "dnnl_not_required" for 0..6; an empty text for any other code.
const char* dnnlStatusName(int32_t status);

// Prints tag + status name when verbose and tag is not null; raises when status is not dnnl_success.
// `call` names the oneDNN function in the error message.
void checkDnnl(dnnl_status_t status, const char* call, const char* tag, bool verbose);

// Prints one plain line when verbose ("reodering weights.." and the like).
void verboseLine(bool verbose, const char* text);

