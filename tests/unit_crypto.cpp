// The crypto service. The RSA calls read their key files from the working
// directory, so every RSA test runs in a fresh temporary folder of its own.
#include "harness.h"
#include "secretkey_union.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

SecretKeyUnion* crypto() { return SecretKeyUnion::getSingleTon(); }

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int openDescriptors() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Writes the key pair to private.pem (under a pass phrase when one is given)
// and public.pem in the working directory, then frees it.
void writeKeys(EVP_PKEY* pkey, const char* phrase = nullptr) {
    ASSERT_NE(pkey, nullptr);
    FILE* priv = fopen("private.pem", "w");
    FILE* pub = fopen("public.pem", "w");
    ASSERT_TRUE(priv && pub);
    const EVP_CIPHER* cipher = phrase ? EVP_aes_128_cbc() : nullptr;
    EXPECT_EQ(PEM_write_PrivateKey(priv, pkey, cipher, nullptr, 0, nullptr, const_cast<char*>(phrase)), 1);
    EXPECT_EQ(PEM_write_PUBKEY(pub, pkey), 1);
    fclose(priv);
    fclose(pub);
    EVP_PKEY_free(pkey);
}

// An 8200-bit key made of five primes: as large as the refusal needs, and
// generated in a second or two instead of the better part of a minute.
EVP_PKEY* oversizedKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 8200) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 5) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

class Rsa : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::filesystem::current_path();
        dir = harness::makeTempDir("crypto");
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::filesystem::current_path(home);
        harness::removeTree(dir);
    }

    // The output, or "<n>" for a negative result; *len is the length after.
    static std::string run(bool encode, const std::string& in, int* lenAfter = nullptr) {
        unsigned char out[2048];
        int len = static_cast<int>(in.size());
        int n = encode ? crypto()->rsaEncode(bytes(in), out, len) : crypto()->rsaDecode(bytes(in), out, len);
        if (lenAfter) *lenAfter = len;
        return n < 0 ? "<" + std::to_string(n) + ">" : std::string(reinterpret_cast<char*>(out), n);
    }
    static std::string encode(const std::string& plain, int* len = nullptr) { return run(true, plain, len); }
    static std::string decode(const std::string& block, int* len = nullptr) { return run(false, block, len); }

    std::filesystem::path home;
    std::string dir;
};

TEST_F(Rsa, RoundTripsWithEitherPrivateKeyForm) {
    const std::string plain = harness::requestJson("dorvanek", "k3y");
    for (bool traditional : {false, true}) {
        SCOPED_TRACE(traditional ? "traditional" : "PKCS #8");
        harness::writeKeyPair(dir, 2048, traditional);
        std::string first = encode(plain);
        ASSERT_EQ(first.size(), 256u);
        EXPECT_NE(first, encode(plain)) << "PKCS #1 v1.5 encryption is randomised";
        EXPECT_EQ(decode(first), plain);
        EXPECT_EQ(decode(harness::encryptFor("public.pem", plain)), plain);
    }
}

TEST_F(Rsa, PlaintextLimitIsElevenBytesUnderTheModulus) {
    harness::writeKeyPair(dir);
    int len = 0;
    EXPECT_EQ(encode(std::string(245, 'a'), &len).size(), 256u);
    EXPECT_EQ(len, 256);
    EXPECT_EQ(encode(std::string(246, 'a'), &len), "<-1>");
    EXPECT_EQ(len, -1);
}

TEST_F(Rsa, BadBlocksAndMissingOrBrokenPublicKeyFailAndLeaveLengthAlone) {
    int len = 0;
    EXPECT_EQ(encode("hello", &len), "<-1>") << "no public.pem";
    EXPECT_EQ(len, 5);
    writeFile("public.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(encode("hello", &len), "<-1>");
    EXPECT_EQ(len, 5);

    std::string other = dir + "/other";
    ASSERT_TRUE(std::filesystem::create_directory(other));
    harness::writeKeyPair(other);
    harness::writeKeyPair(dir);
    std::string valid = harness::encryptFor("public.pem", "hello");
    std::string bad[] = {std::string(256, '\x5a'), harness::encryptFor(other + "/public.pem", "hello"),
                         valid + "x", valid.substr(0, 255)};
    for (const std::string& block : bad) {
        EXPECT_EQ(decode(block, &len), "<-1>");
        EXPECT_EQ(len, static_cast<int>(block.size()));
    }
    EXPECT_EQ(decode(valid), "hello");
}

TEST_F(Rsa, ReplacedKeyFilesTakeEffectOnTheNextCall) {
    harness::writeKeyPair(dir);
    std::string oldBlock = encode("old");
    EXPECT_EQ(decode(oldBlock), "old");
    harness::writeKeyPair(dir);
    EXPECT_EQ(decode(harness::encryptFor("public.pem", "new")), "new");
    EXPECT_EQ(decode(encode("again")), "again");
    EXPECT_EQ(decode(oldBlock), "<-1>");
}

TEST_F(Rsa, ManyCallsLeaveNoDescriptorOpen) {
    harness::writeKeyPair(dir);
    int before = openDescriptors();
    for (int i = 0; i < 100; i++) ASSERT_EQ(decode(encode("ping")), "ping");
    writeFile("public.pem", "garbage");
    for (int i = 0; i < 20; i++) encode("ping");
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Rsa, KeyLargerThan8192BitsIsRefused) {
    writeKeys(oversizedKey());
    std::string block = harness::encryptFor("public.pem", "hi");
    ASSERT_EQ(block.size(), 1025u);
    EXPECT_EQ(decode(block), "<-1>");
}

// The child must never wait for a pass phrase on a terminal: it has no
// controlling terminal, reads /dev/null, and an alarm ends it if it blocks.
void decodeDetached() {
    setsid();
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
    alarm(10);
    unsigned char out[1024];
    int len = 5;
    crypto()->rsaDecode(bytes("block"), out, len);
    _exit(0);
}

TEST_F(Rsa, UnusablePrivateKeyEndsTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* message;
    } cases[] = {
        {"missing", [] {}, "no private.pem"},
        {"corrupt", [] { writeFile("private.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
         "read private.pem failed"},
        {"pass phrase", [] { writeKeys(EVP_RSA_gen(2048), "open sesame"); }, "read private.pem failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EXIT(decodeDetached(), testing::ExitedWithCode(255), c.message);
    }
}

TEST(Des, CiphertextIsOneBlockMoreThanTheWholeBlocks) {
    unsigned char plain[32];
    for (int i = 0; i < 32; i++) plain[i] = static_cast<unsigned char>('A' + i);
    for (int L : {0, 7, 8, 13, 16}) {
        SCOPED_TRACE("L = " + std::to_string(L));
        unsigned char cipher[40], back[40];
        memset(cipher, 0xEE, sizeof cipher);
        memset(back, 0xEE, sizeof back);
        crypto()->desEncode(plain, cipher, "s3cret", L);
        int written = L / 8 * 8 + 8;
        for (int i = written; i < 40; i++) ASSERT_EQ(cipher[i], 0xEE) << "wrote past W + 8 at " << i;
        EXPECT_NE(std::string(8, '\xEE'), std::string(reinterpret_cast<char*>(cipher) + written - 8, 8))
            << "final block not written";
        crypto()->desDecode(cipher, back, "s3cret", L);
        EXPECT_EQ(memcmp(back, plain, static_cast<size_t>(L)), 0);
        for (int i = L; i < 40; i++) ASSERT_EQ(back[i], 0xEE) << "wrote past L at " << i;
    }
}

TEST(Des, IsPlainEcbUnderTheKeyTextWorksInPlaceAndFillsWithZeros) {
    unsigned char plain[] = "ABCDEFGHabcdefghABCDEFGH";
    unsigned char cipher[32], back[24];
    crypto()->desEncode(plain, cipher, "", 24);
    EXPECT_EQ(memcmp(cipher, cipher + 16, 8), 0);
    EXPECT_NE(memcmp(cipher, cipher + 8, 8), 0);
    crypto()->desDecode(cipher, back, "not empty", 24);
    EXPECT_NE(memcmp(back, plain, 8), 0) << "another key text must give other bytes";

    unsigned char buf[24] = "thirteen byte";
    crypto()->desEncode(buf, buf, "key", 13);
    EXPECT_NE(memcmp(buf, "thirteen byte", 13), 0);
    crypto()->desDecode(buf, back, "key", 16);
    EXPECT_EQ(memcmp(back, "thirteen byte\0\0\0", 16), 0) << "whole blocks end in zero filler";
    crypto()->desDecode(buf, buf, "key", 13);
    EXPECT_EQ(memcmp(buf, "thirteen byte", 13), 0);
}

TEST(Digests, KnownAnswers) {
    // DES_string_to_key("keyreg-test") is b040d98615eccb6d; the block was
    // checked with the openssl command line (des-ecb, no padding).
    unsigned char plain[] = "ABCDEFGH";
    unsigned char cipher[16];
    const unsigned char expected[8] = {0xf8, 0x40, 0xa6, 0x0f, 0x39, 0xa3, 0x5f, 0x67};
    crypto()->desEncode(plain, cipher, "keyreg-test", 8);
    EXPECT_EQ(memcmp(cipher, expected, 8), 0);
    char empty[] = "";
    char abc[] = "abcdef";
    EXPECT_EQ(crypto()->getShaValue(empty, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto()->getShaValue(abc, 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandString, LengthIsOneLessThanNAndEveryClassIsUsed) {
    for (int n : {1, 0, -5}) EXPECT_EQ(crypto()->getRandString(n), "");
    EXPECT_EQ(crypto()->getRandString(2).size(), 1u);
    EXPECT_EQ(crypto()->getRandString(17).size(), 16u);
    std::string s = crypto()->getRandString(2000);
    ASSERT_EQ(s.size(), 1999u);
    const std::string punctuation = "~!@#$%^&*()-+{}[]";
    const std::string classes[] = {"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"};
    std::string alphabet = classes[0] + classes[1] + classes[2] + punctuation;
    std::set<char> seenSet(s.begin(), s.end());
    std::string seen(seenSet.begin(), seenSet.end());
    EXPECT_EQ(seen.find_first_not_of(alphabet), std::string::npos) << seen;
    for (const std::string& cls : classes) EXPECT_NE(seen.find_first_of(cls), std::string::npos) << cls;
    for (char c : punctuation) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(Singleton, RacingFirstCallsGetTheSameObjectWithANineCharacterKey) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto firstCall = [start] {
        start.wait();
        return SecretKeyUnion::getSingleTon();
    };
    std::vector<std::future<SecretKeyUnion*>> calls;
    for (int i = 0; i < 8; i++) calls.push_back(std::async(std::launch::async, firstCall));
    go.set_value();
    for (auto& call : calls) EXPECT_EQ(call.get(), crypto());
    EXPECT_EQ(crypto()->getSecretKey(), crypto()->secretKey);
    EXPECT_EQ(strlen(crypto()->secretKey), 9u);
}

}  // namespace
