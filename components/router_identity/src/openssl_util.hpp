/*
 * Wraps OpenSSL's C objects in unique_ptr aliases, each bound at compile time to a matching free
 * function, so that an early return releases what was obtained so far.
 */
#pragma once
// Owning handles for the OpenSSL objects of device identity.

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lorq::identity::ossl {

// The free function is a template argument rather than a stored pointer, so an empty handle can be
// made without passing a deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = Ptr<X509, X509_free>;
using ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using StorePtr = Ptr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs8Ptr = Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using BasicConstraintsPtr = Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using EkuPtr = Ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using BitStringPtr = Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using TimePtr = Ptr<ASN1_TIME, ASN1_TIME_free>;
using ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;

// sk_X509_free releases the stack itself, while sk_X509_pop_free would release its certificates
// too. The certificates therefore have to outlive the stack that lists them.
inline void free_x509_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
// A stack of borrowed certificates: freeing it leaves the certificates alone.
using X509StackPtr = Ptr<STACK_OF(X509), free_x509_stack>;

}  // namespace lorq::identity::ossl
