// The parts of the jsec/tls-stream module, each registering its own functions;
// the module's entry calls them in this order.
#pragma once

#include <janet.h>

namespace talvo::jsec {

void jsec_tls_stream_register_open(JanetTable *env); // tls_stream_open.cpp
void jsec_tls_stream_register_io(JanetTable *env);   // tls_stream.cpp

} // namespace talvo::jsec
