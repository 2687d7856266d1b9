// Owning pointers for the OpenSSL 3 objects the crypt layer uses: each frees
// its object with the library's own free function.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "platform/free_ptr.h"

namespace platform {

// OSSL_PROVIDER_unload returns a status; the deleter ignores it.
inline void UnloadProvider(OSSL_PROVIDER* provider) { OSSL_PROVIDER_unload(provider); }

using LibCtxPtr = FreePtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using ProviderPtr = FreePtr<OSSL_PROVIDER, UnloadProvider>;
using EvpPkeyPtr = FreePtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = FreePtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdPtr = FreePtr<EVP_MD, EVP_MD_free>;
using EvpMdCtxPtr = FreePtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherPtr = FreePtr<EVP_CIPHER, EVP_CIPHER_free>;
using EvpCipherCtxPtr = FreePtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BignumPtr = FreePtr<BIGNUM, BN_clear_free>;
using ParamBldPtr = FreePtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = FreePtr<OSSL_PARAM, OSSL_PARAM_free>;

}  // namespace platform
