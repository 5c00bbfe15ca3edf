#include "tests/support/sha256.h"

#include <algorithm>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace kztest {

namespace {

std::string Hex(const unsigned char* pDigest, unsigned int nDigest) {
    std::string strHex;
    char sz[3];
    for (unsigned int i = 0; i < nDigest; ++i) {
        std::snprintf(sz, sizeof(sz), "%02x", pDigest[i]);
        strHex += sz;
    }
    return strHex;
}

}  // namespace

std::string Sha256Hex(const std::string& strData) {
    unsigned char digest[32];
#if defined(_WIN32)
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    BCRYPT_HASH_HANDLE hHash = nullptr;
    bool bDone = BCRYPT_SUCCESS(
        BCryptOpenAlgorithmProvider(&hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    bDone = bDone && BCRYPT_SUCCESS(BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0));
    // A 32-bit process hashes no more than 4 GiB; fed in 1 GiB steps all the same.
    for (size_t nDone = 0; bDone && nDone < strData.size();) {
        ULONG nStep = (ULONG)std::min<size_t>(strData.size() - nDone, 1u << 30);
        bDone = BCRYPT_SUCCESS(BCryptHashData(hHash, (PUCHAR)strData.data() + nDone, nStep, 0));
        nDone += nStep;
    }
    bDone = bDone && BCRYPT_SUCCESS(BCryptFinishHash(hHash, digest, sizeof(digest), 0));
    if (hHash) BCryptDestroyHash(hHash);
    if (hAlgorithm) BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    return bDone ? Hex(digest, sizeof(digest)) : std::string();
#else
    unsigned int nDigest = 0;
    if (!EVP_Digest(strData.data(), strData.size(), digest, &nDigest, EVP_sha256(), nullptr)) {
        return std::string();
    }
    return Hex(digest, nDigest);
#endif
}

}  // namespace kztest
