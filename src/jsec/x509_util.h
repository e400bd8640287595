// Pieces shared by the jsec modules that read and build X.509 objects
// (certificates, requests, CRLs): names as tables, subject alternative names
// from "DNS:..." strings, extensions and serials.
#pragma once

#include "common/error.h"
#include "jsec/material.h"

#include <janet.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace talvo::jsec {

using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// An ASN.1 string as a Janet string of UTF-8, or nil.
Janet asn1_utf8(const ASN1_STRING *s);

// A name as a table of :cn :o :ou :c :st :l :email (those present) and :dn, the
// whole name as the openssl command prints it on one line.
Janet name_table(const X509_NAME *name);

// Adds an extension given in OpenSSL's configuration form, such as
// "critical,CA:TRUE". Only for fixed texts: never for text from outside.
bool add_conf_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value);

// A random positive 127-bit serial.
bool set_random_serial(X509 *x);

// What is wrong with a subject alternative name list, if anything. A list is
// nil, or an array or tuple of strings "DNS:name", "IP:address", "EMAIL:address"
// or "URI:uri" (with `bare`, also a bare address, taken as IP:, or any other bare
// text, taken as DNS:), each printable ASCII without spaces. jsec/x509_args.h
// raises the problem as an argument error.
enum class SanProblem { none, not_a_list, bad_entry, bad_address, not_printable };
struct SanCheck {
    SanProblem problem = SanProblem::none;
    Janet item = janet_wrap_nil(); // the list, or the entry at fault
};
SanCheck check_san_list(Janet value, bool bare);

// The names of a checked list (with `bare` as it was checked), built entry by
// entry (never through configuration text, so that no value can add names or
// options of its own). Empty (null) for nil or an empty list.
bool san_names(Janet value, GeneralNames &out, ErrorText &err, const char *tag);
bool san_names(Janet value, GeneralNames &out, ErrorText &err, const char *tag, bool bare);

// Whether a subject field option is nil or a non-empty string without NUL bytes.
bool name_value_ok(Janet value);

// Adds a checked field value (nil adds nothing) as UTF-8 to the name.
bool add_name_field(X509_NAME *name, const char *field, Janet value);

// Pushes every certificate of the input onto the stack: all PEM blocks of a PEM
// text, or the one certificate of DER. At least one must be there.
bool load_certs(Bytes in, STACK_OF(X509) * into, ErrorText &err, const char *tag);

// Reads a certificate signing request, PEM or DER.
bool load_csr(Bytes in, Req &out, ErrorText &err, const char *tag);

} // namespace talvo::jsec
