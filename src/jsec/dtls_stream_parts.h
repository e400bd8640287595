// The parts of the jsec/dtls-stream module, each registering its own functions;
// the module's entry calls them in this order.
#pragma once

#include <janet.h>

namespace talvo::jsec {

void jsec_dtls_stream_register_open(JanetTable *env); // dtls_stream_open.cpp
void jsec_dtls_stream_register_io(JanetTable *env);   // dtls_stream.cpp

} // namespace talvo::jsec
