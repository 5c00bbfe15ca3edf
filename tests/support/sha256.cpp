#include "tests/support/sha256.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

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

// One SHA-256 computation fed piece by piece; Finish gives the hex digest,
// or "" when any step failed.
class Hasher {
public:
#if defined(_WIN32)
    Hasher() {
        m_bOk = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&m_hAlgorithm, BCRYPT_SHA256_ALGORITHM,
                                                           nullptr, 0)) &&
                BCRYPT_SUCCESS(BCryptCreateHash(m_hAlgorithm, &m_hHash, nullptr, 0, nullptr, 0, 0));
    }
    ~Hasher() {
        if (m_hHash) BCryptDestroyHash(m_hHash);
        if (m_hAlgorithm) BCryptCloseAlgorithmProvider(m_hAlgorithm, 0);
    }
    void Update(const char* pData, size_t nSize) {
        // In steps a ULONG holds.
        for (size_t nDone = 0; m_bOk && nDone < nSize;) {
            ULONG nStep = (ULONG)std::min<size_t>(nSize - nDone, 1u << 30);
            // BCryptHashData only reads its input; its parameter is not const.
            PUCHAR pInput = const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(pData));
            m_bOk = BCRYPT_SUCCESS(BCryptHashData(m_hHash, pInput + nDone, nStep, 0));
            nDone += nStep;
        }
    }
    std::string Finish() {
        unsigned char digest[32];
        m_bOk = m_bOk && BCRYPT_SUCCESS(BCryptFinishHash(m_hHash, digest, sizeof(digest), 0));
        return m_bOk ? Hex(digest, sizeof(digest)) : std::string();
    }

private:
    BCRYPT_ALG_HANDLE m_hAlgorithm = nullptr;
    BCRYPT_HASH_HANDLE m_hHash = nullptr;
#else
    Hasher() : m_pContext(EVP_MD_CTX_new()) {
        m_bOk = m_pContext && EVP_DigestInit_ex(m_pContext, EVP_sha256(), nullptr);
    }
    ~Hasher() { EVP_MD_CTX_free(m_pContext); }
    void Update(const char* pData, size_t nSize) {
        m_bOk = m_bOk && EVP_DigestUpdate(m_pContext, pData, nSize);
    }
    std::string Finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int nDigest = 0;
        m_bOk = m_bOk && EVP_DigestFinal_ex(m_pContext, digest, &nDigest);
        return m_bOk ? Hex(digest, nDigest) : std::string();
    }

private:
    EVP_MD_CTX* m_pContext;
#endif
    bool m_bOk = false;
};

}  // namespace

std::string Sha256Hex(const std::string& strData) {
    Hasher hasher;
    hasher.Update(strData.data(), strData.size());
    return hasher.Finish();
}

std::string Sha256OfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    Hasher hasher;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), (std::streamsize)block.size());
        hasher.Update(block.data(), (size_t)in.gcount());
    }
    return in.eof() ? hasher.Finish() : std::string();
}

}  // namespace kztest
